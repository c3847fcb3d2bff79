// Publish/subscribe cost of the zpb binding against plain ZeroMQ.
//
// For a small topic type and the largest one, measures throughput (samples per second with at
// most a window of samples in flight, so that the subscriber keeps up and nothing is dropped),
// publish-to-receive latency (one sample in flight at a time; p50 and p99) and, in a column of
// its own, the samples lost in both, through QemFactory, the zpb publisher and subscriber and
// the runtime, and with plain cppzmq sockets carrying the same three frames over the same hops.
// The two paths are measured in alternating rounds, so that the ratios hold on a loaded machine.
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
#include <functional>
#include <memory>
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

// One way of publishing a sample and counting the samples that arrive.
struct Path {
    std::function<void()> send;
    const std::atomic<long>* received = nullptr;

    long count() const { return received->load(std::memory_order_acquire); }
};

// Waits until the receive counter reaches `target`; false when it stops moving for `patience`.
// `lastArrival` is the moment the counter was last seen to move (or to reach the target).
bool awaitCount(const Path& path, long target, std::chrono::milliseconds patience, Clock::time_point& lastArrival) {
    long last = path.count();
    while (last < target) {
        const long now = path.count();
        if (now != last) {
            last = now;
            lastArrival = Clock::now();
        } else if (Clock::now() - lastArrival > patience) {
            return false;
        } else {
            std::this_thread::yield();
        }
    }
    lastArrival = Clock::now();
    return true;
}

// Until the subscription has reached the publishing side, samples are lost: send until one
// arrives, then let the rest of the joining settle.
bool warmUp(const Path& path) {
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (path.count() == 0 && Clock::now() < giveUp) {
        path.send();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return path.count() > 0;
}

// One sample in flight at a time; appends the publish-to-receive times and counts the samples
// that never came.
void measureLatency(const Path& path, long pings, std::vector<double>& latencies, long& lost) {
    for (long i = 0; i < pings; ++i) {
        const long before = path.count();
        auto start = Clock::now();
        auto lastArrival = start;
        path.send();
        if (!awaitCount(path, before + 1, std::chrono::milliseconds(1000), lastArrival)) {
            ++lost;
            continue;
        }
        latencies.push_back(micros(lastArrival - start));
    }
}

// Credits: no more than this many samples between publish and receipt, far below the
// high-water marks of every socket on the way (1000 messages each), so that neither path has
// reason to drop and the rate is the one the path sustains with the subscriber keeping up.
constexpr long WINDOW = 200;

// Samples per second over one burst of `messages`, from the first publish to the last
// arrival; what did not arrive is added to `lost` and not to the rate.
double measureThroughput(const Path& path, long messages, long& lost) {
    const long before = path.count();
    const auto start = Clock::now();
    auto lastArrival = start;
    long sent = 0;
    for (; sent < messages; ++sent) {
        if (sent - (path.count() - before) >= WINDOW &&
            !awaitCount(path, before + sent - WINDOW + 1, std::chrono::milliseconds(500), lastArrival)) {
            break;
        }
        path.send();
    }
    awaitCount(path, before + sent, std::chrono::milliseconds(500), lastArrival);
    const long arrived = path.count() - before;
    lost += sent - arrived;
    const double seconds = std::chrono::duration<double>(lastArrival - start).count();
    return seconds > 0 ? static_cast<double>(arrived) / seconds : 0;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Both paths measured in alternating rounds, so that a change of the machine's load falls on
// both alike; each figure is the median (throughput) or percentile (latency) over the rounds.
constexpr int ROUNDS = 7;

void measure(const Options& options, const Path& zpbPath, const Path& plainPath, Result& zpb, Result& plain) {
    if (!warmUp(zpbPath) || !warmUp(plainPath)) {
        std::fprintf(stderr, "bench_pubsub: a subscriber never received anything\n");
        std::exit(1);
    }
    std::vector<double> zpbLatencies;
    std::vector<double> plainLatencies;
    std::vector<double> zpbRates;
    std::vector<double> plainRates;
    for (int round = 0; round < ROUNDS; ++round) {
        measureLatency(zpbPath, options.pings / ROUNDS, zpbLatencies, zpb.lost);
        measureLatency(plainPath, options.pings / ROUNDS, plainLatencies, plain.lost);
    }
    for (int round = 0; round < ROUNDS; ++round) {
        zpbRates.push_back(measureThroughput(zpbPath, options.messages / ROUNDS, zpb.lost));
        plainRates.push_back(measureThroughput(plainPath, options.messages / ROUNDS, plain.lost));
    }
    zpb.p50us = percentile(zpbLatencies, 0.50);
    zpb.p99us = percentile(zpbLatencies, 0.99);
    plain.p50us = percentile(plainLatencies, 0.50);
    plain.p99us = percentile(plainLatencies, 0.99);
    zpb.perSecond = median(zpbRates);
    plain.perSecond = median(plainRates);
}

// The binding: QemFactory, the zpb publisher and subscriber, the runtime.
template <typename T, typename Impl>
class ZpbSetup {
public:
    ZpbSetup(int port, const std::string& topic) {
        const std::string uri = "zpb.ps://127.0.0.1:" + std::to_string(port) + topic;
        m_subscriber = m_factory.getSubscriber<T>(uri, {}, {});
        m_publisher = m_factory.getPublisher<T>(uri, {}, {});
        m_sample = m_publisher->createDataEntity();
        fillMessage(dynamic_cast<Impl&>(*m_sample).protobufMessage());
        m_subscription = m_subscriber->subscribeAsync(
            dov::kiv::ps::DataEventFilter<T>{},
            [this](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&) {
                m_received.fetch_add(1, std::memory_order_release);
            });
    }
    ~ZpbSetup() {
        m_subscription->close();
        m_subscriber->close();
        m_publisher->close();
    }

    Path path() {
        return Path{[this] { m_publisher->publish(*m_sample, std::chrono::milliseconds(1000)); }, &m_received};
    }

private:
    dov::kiv::QemFactory m_factory;
    std::unique_ptr<dov::kiv::ps::Subscriber<T>> m_subscriber;
    std::unique_ptr<dov::kiv::ps::Publisher<T>> m_publisher;
    decltype(std::declval<dov::kiv::ps::Publisher<T>&>().createDataEntity()) m_sample;
    std::atomic<long> m_received{0};
    std::unique_ptr<dov::kiv::ps::Subscription> m_subscription;
};

// The same three frames over the same hops, with nothing in between but ZeroMQ:
// DEALER -> inproc -> ROUTER forwarder -> PUB -> TCP loopback -> SUB.
template <typename T, typename Impl>
class PlainSetup {
public:
    PlainSetup(int port, const std::string& topic)
        : m_hub(m_context, zmq::socket_type::router), m_pub(m_context, zmq::socket_type::pub),
          m_dealer(m_context, zmq::socket_type::dealer), m_sub(m_context, zmq::socket_type::sub) {
        Impl entity;
        fillMessage(entity.protobufMessage());
        m_topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(topic));
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_type_hash(dov::kiv::zpb::detail::ps::ZpbTypeHash<T>::value);
        header.set_source_timestamp(1.0);
        header.SerializePartialToString(&m_headerFrame);
        entity.protobufMessage().SerializePartialToString(&m_payload);

        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        const std::string hub = "inproc://bench-hub-" + std::to_string(port);
        m_hub.bind(hub);
        m_pub.set(zmq::sockopt::linger, 0);
        m_pub.bind(endpoint);
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect(hub);
        m_sub.set(zmq::sockopt::linger, 0);
        m_sub.set(zmq::sockopt::subscribe, m_topicFrame);
        m_sub.connect(endpoint);
        m_forwarder = std::thread([this] { forward(); });
        m_receiver = std::thread([this] { receive(); });
    }
    ~PlainSetup() {
        m_stop.store(true);
        m_forwarder.join();
        m_receiver.join();
    }

    Path path() {
        return Path{[this] {
                        m_dealer.send(zmq::buffer(m_topicFrame), zmq::send_flags::sndmore);
                        m_dealer.send(zmq::buffer(m_headerFrame), zmq::send_flags::sndmore);
                        m_dealer.send(zmq::buffer(m_payload), zmq::send_flags::none);
                    },
                    &m_received};
    }

private:
    void forward() {
        zmq::pollitem_t item{m_hub.handle(), 0, ZMQ_POLLIN, 0};
        while (!m_stop.load()) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
                continue;
            }
            zmq::message_t part;
            (void)m_hub.recv(part);  // the dealer's identity
            do {
                (void)m_hub.recv(part);
                const bool more = part.more();
                m_pub.send(part, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
                if (!more) {
                    break;
                }
            } while (true);
        }
    }

    void receive() {
        zmq::pollitem_t item{m_sub.handle(), 0, ZMQ_POLLIN, 0};
        while (!m_stop.load()) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
                continue;
            }
            zmq::message_t part;
            int frames = 0;
            do {
                (void)m_sub.recv(part);
                ++frames;
            } while (part.more());
            if (frames == 3) {
                m_received.fetch_add(1, std::memory_order_release);
            }
        }
    }

    zmq::context_t m_context;
    zmq::socket_t m_hub;
    zmq::socket_t m_pub;
    zmq::socket_t m_dealer;
    zmq::socket_t m_sub;
    std::string m_topicFrame;
    std::string m_headerFrame;
    std::string m_payload;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_received{0};
    std::thread m_forwarder;
    std::thread m_receiver;
};

void print(const char* type, const char* path, const Result& r) {
    std::printf("%-26s %-6s %12.0f %10.1f %10.1f %8ld\n", type, path, r.perSecond, r.p50us, r.p99us, r.lost);
}

template <typename T, typename Impl>
void run(const Options& options, const char* name, int port) {
    const std::string topic = std::string("/bench/") + name;
    Result zpb;
    Result plain;
    {
        ZpbSetup<T, Impl> zpbSetup(port, topic);
        PlainSetup<T, Impl> plainSetup(port + 1, topic);
        measure(options, zpbSetup.path(), plainSetup.path(), zpb, plain);
    }
    print(name, "zpb", zpb);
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
