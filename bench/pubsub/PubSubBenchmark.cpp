// Publish/subscribe cost of the zpb binding against plain ZeroMQ.
//
// For a small topic type and the largest one, measures throughput (samples per second that
// arrive when the publisher sends as fast as it can) and publish-to-receive latency (one
// sample in flight at a time; p50 and p99), first through QemFactory, the zpb publisher and
// subscriber and the runtime, then with plain cppzmq sockets carrying the same three frames
// over the same hops: DEALER -> inproc -> ROUTER forwarder -> PUB -> TCP loopback -> SUB.
//
// Usage: bench_pubsub [--messages N] [--pings M] [--port P]

#include <vornif/zpb/StartGuidingArgsImpl.hpp>
#include <vornif/zpb/VornNetworkPerformanceTelImpl.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zpb.pb.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long messages = 100000;
    long pings = 5000;
    int port = 47900;
};

struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    long lost = 0;
};

// Gives every field a value, recursively, so that the message is complete and every repeated
// field carries a few elements: the sample that a real publisher would send.
void fillMessage(google::protobuf::Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        const int count = field->is_repeated() ? 2 : 1;
        for (int n = 0; n < count; ++n) {
            using FD = google::protobuf::FieldDescriptor;
            const bool rep = field->is_repeated();
            switch (field->cpp_type()) {
            case FD::CPPTYPE_MESSAGE:
                fillMessage(rep ? *reflection->AddMessage(&message, field) : *reflection->MutableMessage(&message, field));
                break;
            case FD::CPPTYPE_BOOL:
                rep ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
                break;
            case FD::CPPTYPE_FLOAT:
                rep ? reflection->AddFloat(&message, field, 1.5f) : reflection->SetFloat(&message, field, 1.5f);
                break;
            case FD::CPPTYPE_DOUBLE:
                rep ? reflection->AddDouble(&message, field, 2.5) : reflection->SetDouble(&message, field, 2.5);
                break;
            case FD::CPPTYPE_INT32:
                rep ? reflection->AddInt32(&message, field, 7) : reflection->SetInt32(&message, field, 7);
                break;
            case FD::CPPTYPE_INT64:
                rep ? reflection->AddInt64(&message, field, 7) : reflection->SetInt64(&message, field, 7);
                break;
            case FD::CPPTYPE_UINT32:
                rep ? reflection->AddUInt32(&message, field, 7) : reflection->SetUInt32(&message, field, 7);
                break;
            case FD::CPPTYPE_UINT64:
                rep ? reflection->AddUInt64(&message, field, 7) : reflection->SetUInt64(&message, field, 7);
                break;
            case FD::CPPTYPE_STRING:
                rep ? reflection->AddString(&message, field, "bench") : reflection->SetString(&message, field, "bench");
                break;
            case FD::CPPTYPE_ENUM: {
                const auto* value = field->enum_type()->value(field->enum_type()->value_count() - 1);
                rep ? reflection->AddEnum(&message, field, value) : reflection->SetEnum(&message, field, value);
                break;
            }
            }
        }
    }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Waits until the receive counter passes `target`; false when it stops moving for too long.
bool awaitCount(const std::atomic<long>& received, long target, std::chrono::milliseconds patience) {
    long last = received.load(std::memory_order_acquire);
    auto lastProgress = Clock::now();
    while (last < target) {
        const long now = received.load(std::memory_order_acquire);
        if (now != last) {
            last = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > patience) {
            return false;
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

// The measurement itself, over any way of sending one sample and counting arrivals.
template <typename Send>
Result measure(const Options& options, Send&& send, const std::atomic<long>& received) {
    Result result;
    // Until the subscription has reached the publishing side, samples are lost.
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (received.load() == 0 && Clock::now() < giveUp) {
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(options.pings));
    for (long i = 0; i < options.pings; ++i) {
        const long before = received.load(std::memory_order_acquire);
        const auto start = Clock::now();
        send();
        if (!awaitCount(received, before + 1, std::chrono::milliseconds(1000))) {
            ++result.lost;
            continue;
        }
        latencies.push_back(micros(Clock::now() - start));
    }
    result.p50us = percentile(latencies, 0.50);
    result.p99us = percentile(latencies, 0.99);

    // Throughput with at most `window` samples in flight, below the sockets' high-water marks,
    // so that it is the rate the path sustains rather than the rate at which it drops.
    constexpr long window = 500;
    const long before = received.load(std::memory_order_acquire);
    const auto start = Clock::now();
    for (long sent = 0; sent < options.messages; ++sent) {
        if (sent - (received.load(std::memory_order_acquire) - before) >= window &&
            !awaitCount(received, before + sent - window + 1, std::chrono::milliseconds(500))) {
            break;
        }
        send();
    }
    awaitCount(received, before + options.messages, std::chrono::milliseconds(500));
    const auto elapsed = Clock::now() - start;
    const long arrived = received.load() - before;
    result.lost += options.messages - arrived;
    result.perSecond = static_cast<double>(arrived) / std::chrono::duration<double>(elapsed).count();
    return result;
}

template <typename T, typename Impl>
Result benchZpb(const Options& options, int port, const std::string& topic) {
    dov::kiv::QemFactory factory;
    const std::string uri = "zpb.ps://127.0.0.1:" + std::to_string(port) + topic;
    auto subscriber = factory.getSubscriber<T>(uri, {}, {});
    auto publisher = factory.getPublisher<T>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    fillMessage(dynamic_cast<Impl&>(*sample).protobufMessage());

    std::atomic<long> received{0};
    auto subscription = subscriber->subscribeAsync(
        dov::kiv::ps::DataEventFilter<T>{},
        [&received](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&) {
            received.fetch_add(1, std::memory_order_release);
        });
    const Result result =
        measure(options, [&] { publisher->publish(*sample, std::chrono::milliseconds(1000)); }, received);
    subscription->close();
    subscriber->close();
    publisher->close();
    return result;
}

// The same three frames over the same hops, with nothing in between but ZeroMQ.
template <typename T, typename Impl>
Result benchPlain(const Options& options, int port, const std::string& topic) {
    Impl entity;
    fillMessage(entity.protobufMessage());
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(topic));
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_type_hash(dov::kiv::zpb::detail::ps::ZpbTypeHash<T>::value);
    header.set_source_timestamp(1.0);
    std::string headerFrame;
    header.SerializePartialToString(&headerFrame);
    std::string payload;
    entity.protobufMessage().SerializePartialToString(&payload);

    zmq::context_t context;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    zmq::socket_t hub(context, zmq::socket_type::router);
    hub.bind("inproc://bench-hub");
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind(endpoint);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("inproc://bench-hub");
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, topicFrame);
    sub.connect(endpoint);

    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread forwarder([&] {
        zmq::pollitem_t item{hub.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop.load()) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
                continue;
            }
            zmq::message_t part;
            (void)hub.recv(part);  // the dealer's identity
            do {
                (void)hub.recv(part);
                const bool more = part.more();
                pub.send(part, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
                if (!more) {
                    break;
                }
            } while (true);
        }
    });
    std::thread receiver([&] {
        zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop.load()) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
                continue;
            }
            zmq::message_t part;
            int frames = 0;
            do {
                (void)sub.recv(part);
                ++frames;
            } while (part.more());
            if (frames == 3) {
                received.fetch_add(1, std::memory_order_release);
            }
        }
    });

    const Result result = measure(
        options,
        [&] {
            dealer.send(zmq::buffer(topicFrame), zmq::send_flags::sndmore);
            dealer.send(zmq::buffer(headerFrame), zmq::send_flags::sndmore);
            dealer.send(zmq::buffer(payload), zmq::send_flags::none);
        },
        received);
    stop.store(true);
    forwarder.join();
    receiver.join();
    return result;
}

void print(const char* type, const char* path, const Result& r) {
    std::printf("%-26s %-6s %12.0f %10.1f %10.1f %8ld\n", type, path, r.perSecond, r.p50us, r.p99us, r.lost);
}

template <typename T, typename Impl>
void run(const Options& options, const char* name, int port) {
    const std::string topic = std::string("/bench/") + name;
    const Result zpb = benchZpb<T, Impl>(options, port, topic);
    print(name, "zpb", zpb);
    const Result plain = benchPlain<T, Impl>(options, port + 1, topic);
    print(name, "zmq", plain);
    std::printf("%-26s %-6s %11.2fx %9.2fx %9.2fx\n", name, "ratio", zpb.perSecond / plain.perSecond,
                zpb.p50us / plain.p50us, zpb.p99us / plain.p99us);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--messages") == 0) {
            options.messages = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--pings") == 0) {
            options.pings = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--port") == 0) {
            options.port = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--messages N] [--pings M] [--port P]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::printf("%ld samples for throughput, %ld one at a time for latency\n", options.messages, options.pings);
    std::printf("%-26s %-6s %12s %10s %10s %8s\n", "type", "path", "samples/s", "p50 us", "p99 us", "lost");
    run<vornif::StartGuidingArgs, vornif::zpb::StartGuidingArgsImpl>(options, "StartGuidingArgs", options.port);
    run<vornif::VornNetworkPerformanceTel, vornif::zpb::VornNetworkPerformanceTelImpl>(
        options, "VornNetworkPerformanceTel", options.port + 2);
    return 0;
}
