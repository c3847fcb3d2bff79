// Publish/subscribe cost of the zpb binding against plain ZeroMQ.
//
// For a small topic type and the largest one, measures throughput (samples per second with at
// most a window of samples in flight, so that the subscribers keep up and nothing is dropped),
// publish-to-receive latency (one sample in flight at a time; p50 and p99) and, in a column of
// its own, the samples lost in both, on four paths: through QemFactory, the zpb publisher and
// subscribers and the runtime; with plain cppzmq sockets carrying the same three frames over
// the same hops as the binding (DEALER -> inproc -> ROUTER forwarder -> PUB -> SUBs); with the
// least plain ZeroMQ can do, one PUB sending straight to the SUBs; and as a user would write it
// without the binding, such a PUB carrying each sample serialised anew and every SUB parsing the
// sample's protobuf message from the payload frame. Every sample goes to each of the
// subscribers, all in this process; a sample counts as arrived once every subscriber has it.
// The paths are measured in alternating rounds, so that the ratios hold on a loaded machine.
//
// Usage: bench_pubsub [--messages N] [--pings M] [--port P] [--subscribers S]
// (ports P to P + 7 on 127.0.0.1)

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

#include <LoadLine.hpp>
#include <PlainParsed.hpp>
#include <WindowedBurst.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long messages = 100000;
    long pings = 5000;
    // Below the ports the kernel gives connecting sockets (32768 and up): the second type binds
    // its ports while the first type's subscribers are still connected, and one of their own
    // ends could hold such a port.
    int port = 27900;
    int subscribers = 1;
};

struct Result {
    double perSecond = 0;  // per subscriber
    double aggregate = 0;  // all subscribers together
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

// One way of publishing a sample and counting, per subscriber, the samples that arrive.
struct Path : bench::Arrivals {
    Path(std::function<void()> sendOne, std::vector<const std::atomic<long>*> counters)
        : bench::Arrivals{std::move(counters)}, send(std::move(sendOne)) {}

    std::function<void()> send;
};

bool awaitCount(const Path& path, long target, std::chrono::milliseconds patience, Clock::time_point& lastArrival) {
    return bench::awaitCount([&path] { return path.count(); }, target, patience, lastArrival);
}

// Until the subscriptions have reached the publishing side, samples are lost: send until every
// subscriber has one, then let the rest of the joining settle.
bool warmUp(const Path& path) {
    return bench::warmUp([&path] { return path.count(); }, path.send, std::chrono::seconds(10),
                         std::chrono::milliseconds(200));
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
// high-water marks of every socket on the way (1000 messages each; for a PUB only if it learns
// of its subscribers' reads in time, see PUB_REFRESH), so that no path has reason to drop and
// the rate is the one the path sustains with the subscriber keeping up.
constexpr long WINDOW = 200;

// Samples per second and subscriber over one burst of `messages`, from the first publish to
// the last arrival; what did not arrive is added to `lost` and not to the rate.
double measureThroughput(const Path& path, long messages, long& lost) {
    const long totalBefore = path.total();
    const auto burst = bench::windowedBurst([&path] { return path.count(); }, path.send, messages, WINDOW,
                                            std::chrono::milliseconds(500));
    const long arrived = path.total() - totalBefore;
    lost += burst.sent * path.subscribers() - arrived;
    return burst.seconds > 0 ? static_cast<double>(arrived) / static_cast<double>(path.subscribers()) / burst.seconds
                             : 0;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// All paths measured in alternating rounds, so that a change of the machine's load falls on
// each alike; each figure is the median (throughput) or percentile (latency) over the rounds.
constexpr int ROUNDS = 7;

std::vector<Result> measure(const Options& options, std::vector<Path> paths) {
    for (auto& path : paths) {
        if (!warmUp(path)) {
            std::fprintf(stderr, "bench_pubsub: a subscriber never received anything\n");
            std::exit(1);
        }
        path.level();
    }
    std::vector<Result> results(paths.size());
    std::vector<std::vector<double>> latencies(paths.size());
    std::vector<std::vector<double>> rates(paths.size());
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            measureLatency(paths[p], options.pings / ROUNDS, latencies[p], results[p].lost);
        }
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            rates[p].push_back(measureThroughput(paths[p], options.messages / ROUNDS, results[p].lost));
        }
    }
    for (std::size_t p = 0; p < paths.size(); ++p) {
        results[p].p50us = percentile(latencies[p], 0.50);
        results[p].p99us = percentile(latencies[p], 0.99);
        results[p].perSecond = median(rates[p]);
        results[p].aggregate = results[p].perSecond * static_cast<double>(paths[p].subscribers());
    }
    return results;
}

// One counter per subscriber, each written by the thread that receives for it.
class Counters {
public:
    explicit Counters(int count) : m_counters(static_cast<std::size_t>(count)) {}

    std::atomic<long>& operator[](std::size_t index) { return m_counters[index]; }
    std::size_t size() const { return m_counters.size(); }

    std::vector<const std::atomic<long>*> all() const {
        std::vector<const std::atomic<long>*> out;
        for (const auto& counter : m_counters) {
            out.push_back(&counter);
        }
        return out;
    }

private:
    std::deque<std::atomic<long>> m_counters;
};

// The binding: QemFactory, the zpb publisher and subscribers, the runtime.
template <typename T, typename Impl>
class ZpbSetup {
public:
    ZpbSetup(int port, const std::string& topic, int subscribers) : m_received(subscribers) {
        const std::string uri = "zpb.ps://127.0.0.1:" + std::to_string(port) + topic;
        for (std::size_t i = 0; i < m_received.size(); ++i) {
            m_subscribers.push_back(m_factory.getSubscriber<T>(uri, {}, {}));
        }
        m_publisher = m_factory.getPublisher<T>(uri, {}, {});
        m_sample = m_publisher->createDataEntity();
        fillMessage(dynamic_cast<Impl&>(*m_sample).protobufMessage());
        for (std::size_t i = 0; i < m_received.size(); ++i) {
            auto& received = m_received[i];
            m_subscriptions.push_back(m_subscribers[i]->subscribeAsync(
                dov::kiv::ps::DataEventFilter<T>{},
                [&received](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&) {
                    received.fetch_add(1, std::memory_order_release);
                }));
        }
    }
    ~ZpbSetup() {
        for (auto& subscription : m_subscriptions) {
            subscription->close();
        }
        for (auto& subscriber : m_subscribers) {
            subscriber->close();
        }
        m_publisher->close();
    }

    Path path() {
        return Path{[this] { m_publisher->publish(*m_sample, std::chrono::milliseconds(1000)); }, m_received.all()};
    }

private:
    dov::kiv::QemFactory m_factory;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<T>>> m_subscribers;
    std::unique_ptr<dov::kiv::ps::Publisher<T>> m_publisher;
    decltype(std::declval<dov::kiv::ps::Publisher<T>&>().createDataEntity()) m_sample;
    Counters m_received;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> m_subscriptions;
};

// The protobuf message in which the binding's entity of a type keeps its members.
template <typename Impl>
using MessageOf = std::remove_reference_t<decltype(std::declval<Impl&>().protobufMessage())>;

// A PUB learns how far its subscribers have read only from commands, which its sends take in at
// most once a millisecond, and a subscriber's queue reports its reads only every 500 messages
// (half its high-water mark of 1000). At the rates of a quiet machine a PUB that only sends
// counts too many messages as still queued although at most a window of 200 is in flight, takes
// the queue for full and drops until its next look. Asking for its events takes the commands
// in: the runtime does it every 128 messages on the binding's PUB, and so do the plain paths.
constexpr int PUB_REFRESH = 128;

// A PUB bound to `endpoint`, told of each message sent.
class PlainPub {
public:
    PlainPub(zmq::context_t& context, const std::string& endpoint) : m_socket(context, zmq::socket_type::pub) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind(endpoint);
    }

    zmq::socket_t& socket() { return m_socket; }

    // After the last frame of a message.
    void sent() {
        if (++m_sentSinceRefresh >= PUB_REFRESH) {
            m_sentSinceRefresh = 0;
            (void)m_socket.get(zmq::sockopt::events);
        }
    }

private:
    zmq::socket_t m_socket;
    int m_sentSinceRefresh = 0;
};

// The three frames of one sample, as the binding's publisher sends them.
template <typename T, typename Impl>
struct PlainFrames {
    explicit PlainFrames(const std::string& topic) {
        Impl entity;
        fillMessage(entity.protobufMessage());
        topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(topic));
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_type_hash(dov::kiv::zpb::detail::ps::ZpbTypeHash<T>::value);
        header.set_source_timestamp(1.0);
        header.SerializePartialToString(&headerFrame);
        entity.protobufMessage().SerializePartialToString(&payload);
    }

    void sendOn(zmq::socket_t& socket) const {
        socket.send(zmq::buffer(topicFrame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(headerFrame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(payload), zmq::send_flags::none);
    }

    std::string topicFrame;
    std::string headerFrame;
    std::string payload;
};

// Plain SUB sockets on `endpoint`, each read by a thread of its own that counts the
// three-frame messages of the topic; given a `Message` type, only those whose payload frame
// parses as one, into a message that each thread keeps from sample to sample.
template <typename Message = void>
class PlainSubscribers {
public:
    PlainSubscribers(zmq::context_t& context, const std::string& endpoint, const std::string& topicFrame, int count)
        : m_received(count) {
        for (int i = 0; i < count; ++i) {
            m_sockets.emplace_back(context, zmq::socket_type::sub);
            auto& socket = m_sockets.back();
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::subscribe, topicFrame);
            socket.connect(endpoint);
        }
        for (std::size_t i = 0; i < m_sockets.size(); ++i) {
            m_threads.emplace_back([this, i] { bench::receiveSamples<Message>(m_sockets[i], m_stop, m_received[i]); });
        }
    }
    ~PlainSubscribers() {
        m_stop.store(true);
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    std::vector<const std::atomic<long>*> received() const { return m_received.all(); }

private:
    std::deque<zmq::socket_t> m_sockets;
    Counters m_received;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The same three frames over the same hops, with nothing in between but ZeroMQ:
// DEALER -> inproc -> ROUTER forwarder -> PUB -> TCP loopback -> SUBs.
template <typename T, typename Impl>
class PlainSetup {
public:
    PlainSetup(int port, const std::string& topic, int subscribers)
        : m_frames(topic), m_hub(m_context, zmq::socket_type::router),
          m_pub(m_context, "tcp://127.0.0.1:" + std::to_string(port)), m_dealer(m_context, zmq::socket_type::dealer) {
        const std::string hub = "inproc://bench-hub-" + std::to_string(port);
        m_hub.bind(hub);
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect(hub);
        m_subscribers = std::make_unique<PlainSubscribers<>>(m_context, "tcp://127.0.0.1:" + std::to_string(port),
                                                             m_frames.topicFrame, subscribers);
        m_forwarder = std::thread([this] { forward(); });
    }
    ~PlainSetup() {
        m_stop.store(true);
        m_forwarder.join();
        m_subscribers.reset();
    }

    Path path() {
        return Path{[this] { m_frames.sendOn(m_dealer); }, m_subscribers->received()};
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
                m_pub.socket().send(part, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
                if (!more) {
                    break;
                }
            } while (true);
            m_pub.sent();
        }
    }

    PlainFrames<T, Impl> m_frames;
    zmq::context_t m_context;
    zmq::socket_t m_hub;
    PlainPub m_pub;
    zmq::socket_t m_dealer;
    std::unique_ptr<PlainSubscribers<>> m_subscribers;
    std::atomic<bool> m_stop{false};
    std::thread m_forwarder;
};

// The least ZeroMQ can do: the publishing thread sends the three frames on a PUB socket,
// which reaches the SUBs over TCP loopback; no forwarder, no second hop.
template <typename T, typename Impl>
class DirectSetup {
public:
    DirectSetup(int port, const std::string& topic, int subscribers)
        : m_frames(topic), m_pub(m_context, "tcp://127.0.0.1:" + std::to_string(port)) {
        m_subscribers = std::make_unique<PlainSubscribers<>>(m_context, "tcp://127.0.0.1:" + std::to_string(port),
                                                             m_frames.topicFrame, subscribers);
    }
    ~DirectSetup() { m_subscribers.reset(); }

    Path path() {
        return Path{[this] {
                        m_frames.sendOn(m_pub.socket());
                        m_pub.sent();
                    },
                    m_subscribers->received()};
    }

private:
    PlainFrames<T, Impl> m_frames;
    zmq::context_t m_context;
    PlainPub m_pub;
    std::unique_ptr<PlainSubscribers<>> m_subscribers;
};

// What a user would write instead of the binding: the direct PUB, with the publishing thread
// serialising the protobuf message of the type anew for each sample, and SUBs that parse it from
// the payload frame; a sample that does not parse does not count.
template <typename T, typename Impl>
class ParsedSetup {
public:
    ParsedSetup(int port, const std::string& topic, int subscribers)
        : m_frames(topic), m_pub(m_context, "tcp://127.0.0.1:" + std::to_string(port)) {
        fillMessage(m_message);
        m_subscribers = std::make_unique<PlainSubscribers<MessageOf<Impl>>>(
            m_context, "tcp://127.0.0.1:" + std::to_string(port), m_frames.topicFrame, subscribers);
    }
    ~ParsedSetup() { m_subscribers.reset(); }

    Path path() {
        return Path{[this] { send(); }, m_subscribers->received()};
    }

private:
    void send() {
        zmq::message_t payload(m_message.ByteSizeLong());
        m_message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        auto& socket = m_pub.socket();
        socket.send(zmq::buffer(m_frames.topicFrame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(m_frames.headerFrame), zmq::send_flags::sndmore);
        socket.send(payload, zmq::send_flags::none);
        m_pub.sent();
    }

    PlainFrames<T, Impl> m_frames;
    zmq::context_t m_context;
    PlainPub m_pub;
    MessageOf<Impl> m_message;
    std::unique_ptr<PlainSubscribers<MessageOf<Impl>>> m_subscribers;
};

void print(const char* type, const char* path, const Result& r, bool aggregate) {
    std::printf("%-26s %-7s %12.0f %10.1f %10.1f %8ld", type, path, r.perSecond, r.p50us, r.p99us, r.lost);
    if (aggregate) {
        std::printf(" %12.0f", r.aggregate);
    }
    std::printf("\n");
}

void printRatio(const char* type, const char* label, const Result& zpb, const Result& plain) {
    std::printf("%-26s %-7s %11.2fx %9.2fx %9.2fx\n", type, label, zpb.perSecond / plain.perSecond,
                zpb.p50us / plain.p50us, zpb.p99us / plain.p99us);
}

template <typename T, typename Impl>
void run(const Options& options, const char* name, int port) {
    const std::string topic = std::string("/bench/") + name;
    std::vector<Result> results;
    {
        ZpbSetup<T, Impl> zpbSetup(port, topic, options.subscribers);
        PlainSetup<T, Impl> plainSetup(port + 1, topic, options.subscribers);
        DirectSetup<T, Impl> directSetup(port + 2, topic, options.subscribers);
        ParsedSetup<T, Impl> parsedSetup(port + 3, topic, options.subscribers);
        results = measure(options, {zpbSetup.path(), plainSetup.path(), directSetup.path(), parsedSetup.path()});
    }
    const bool aggregate = options.subscribers > 1;
    print(name, "zpb", results[0], aggregate);
    print(name, "zmq", results[1], aggregate);
    print(name, "direct", results[2], aggregate);
    print(name, "parsed", results[3], aggregate);
    printRatio(name, "ratio", results[0], results[1]);
    printRatio(name, "/direct", results[0], results[2]);
    printRatio(name, "/parsed", results[0], results[3]);
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--messages N] [--pings M] [--port P] [--subscribers S]\n", program);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) {
        usage(argv[0]);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--messages") == 0) {
            options.messages = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--pings") == 0) {
            options.pings = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--port") == 0) {
            options.port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--subscribers") == 0) {
            options.subscribers = std::atoi(argv[i + 1]);
        } else {
            usage(argv[0]);
        }
    }
    if (options.subscribers < 1) {
        usage(argv[0]);
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    bench::printLoad("before");
    std::printf("%ld samples for throughput, %ld one at a time for latency\n", options.messages, options.pings);
    if (options.subscribers > 1) {
        std::printf("%d subscribers in this process: samples/s per subscriber, aggregate/s all together\n",
                    options.subscribers);
    }
    std::printf("%-26s %-7s %12s %10s %10s %8s", "type", "path", "samples/s", "p50 us", "p99 us", "lost");
    std::printf(options.subscribers > 1 ? " %12s\n" : "\n", "aggregate/s");
    run<vornif::StartGuidingArgs, vornif::zpb::StartGuidingArgsImpl>(options, "StartGuidingArgs", options.port);
    run<vornif::VornNetworkPerformanceTel, vornif::zpb::VornNetworkPerformanceTelImpl>(
        options, "VornNetworkPerformanceTel", options.port + 4);
    bench::printLoad("after");
    return 0;
}
