// Throughput of zpb samples of 1 kB to 16 MB: an ApplyParamsArgs whose target is a text of the
// size, published through QemFactory and received by one zpb subscriber of the same process
// (an asynchronous callback that counts), against what a user would write without the binding:
// a PUB that serialises the sample's protobuf message anew for each sample and a SUB, read by a
// thread of its own, that parses each payload into one message it keeps from sample to sample.
// At most a window of samples is in flight (200, and no more than 32 MB), far below every
// socket's high-water mark, so that neither side has reason to drop; both paths are measured in
// alternating rounds (the median round).
//
//   bench_zpb_sizes [--sizes 1k,64k,1M,16M] [--megabytes M] [--port P]
//   (M: the bytes of one round of a size, default 128; ports P and P + 1 on 127.0.0.1)

#include <vornif/ApplyParamsArgs.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <PlainParsed.hpp>
#include <WindowedBurst.hpp>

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
using Sample = vornif::ApplyParamsArgs;
using Message = generated::zpb::vornif::ApplyParamsArgs;

const std::string TOPIC = "/bench/sizes";

struct Options {
    std::vector<std::size_t> sizes{1024, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
    std::size_t megabytes = 128;
    int port = 27960;
};

// One way of publishing a sample of the round's size and counting those that arrive.
struct Path {
    std::function<void()> send;
    const std::atomic<long>* received;
};

// Samples per second over one burst; what did not arrive is added to `lost`.
double measureThroughput(const Path& path, long messages, long window, long& lost) {
    const long before = path.received->load();
    const auto burst = bench::windowedBurst([&path] { return path.received->load(); }, path.send, messages, window,
                                            std::chrono::milliseconds(2000));
    const long arrived = path.received->load() - before;
    lost += burst.sent - arrived;
    return burst.seconds > 0 ? static_cast<double>(arrived) / burst.seconds : 0;
}

// Until the subscription has reached the publishing side samples are lost: send until one
// arrives.
bool warmUp(const Path& path) {
    return bench::warmUp([&path] { return path.received->load(); }, path.send, std::chrono::seconds(10),
                         std::chrono::milliseconds(200));
}

// The binding: a publisher and one subscriber of the same process, an asynchronous callback.
class ZpbSetup {
public:
    explicit ZpbSetup(int port) : m_uri("zpb.ps://127.0.0.1:" + std::to_string(port) + TOPIC) {
        m_subscriber = m_factory.getSubscriber<Sample>(m_uri, {}, {});
        m_publisher = m_factory.getPublisher<Sample>(m_uri, {}, {});
        m_subscription = m_subscriber->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Sample>{},
            [this](dov::kiv::ps::Subscriber<Sample>&, const dov::kiv::ps::DataEvent<Sample>&) {
                m_received.fetch_add(1, std::memory_order_release);
            });
    }
    ~ZpbSetup() {
        m_subscription->close();
        m_subscriber->close();
        m_publisher->close();
    }

    void resize(std::size_t size) {
        m_sample = m_publisher->createDataEntity();
        m_sample->setTarget(std::string(size, 'z'));
        m_sample->setReset(true);
    }

    Path path() {
        return Path{[this] { m_publisher->publish(*m_sample, std::chrono::milliseconds(5000)); }, &m_received};
    }

private:
    const std::string m_uri;
    dov::kiv::QemFactory m_factory;
    std::unique_ptr<dov::kiv::ps::Subscriber<Sample>> m_subscriber;
    std::unique_ptr<dov::kiv::ps::Publisher<Sample>> m_publisher;
    std::unique_ptr<dov::kiv::ps::Subscription> m_subscription;
    std::shared_ptr<Sample> m_sample;
    std::atomic<long> m_received{0};
};

// A PUB that serialises each sample anew, and a SUB whose thread parses each payload into the
// one message it keeps; a sample that does not parse does not count.
class PlainSetup {
public:
    explicit PlainSetup(int port)
        : m_pub(m_context, "tcp://127.0.0.1:" + std::to_string(port), TOPIC), m_sub(m_context, zmq::socket_type::sub) {
        m_sub.set(zmq::sockopt::linger, 0);
        m_sub.set(zmq::sockopt::subscribe, m_pub.topicFrame());
        m_sub.connect("tcp://127.0.0.1:" + std::to_string(port));
        m_thread = std::thread([this] { bench::receiveSamples<Message>(m_sub, m_stop, m_received); });
    }
    ~PlainSetup() {
        m_stop.store(true);
        m_thread.join();
    }

    void resize(std::size_t size) {
        m_pub.message().set_target(std::string(size, 'z'));
        m_pub.message().set_reset(true);
    }

    Path path() {
        return Path{[this] { m_pub.send(); }, &m_received};
    }

private:
    zmq::context_t m_context;
    bench::SerialisingPub<Sample, Message> m_pub;
    zmq::socket_t m_sub;
    std::atomic<long> m_received{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int ROUNDS = 7;

std::string sizeText(std::size_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) {
        return std::to_string(size / (1024 * 1024)) + " MB";
    }
    if (size >= 1024 && size % 1024 == 0) {
        return std::to_string(size / 1024) + " kB";
    }
    return std::to_string(size) + " B";
}

std::size_t parseSize(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    const std::string unit = end != nullptr ? end : "";
    if (unit == "k" || unit == "K") {
        return value * 1024;
    }
    if (unit == "M" || unit == "m") {
        return value * 1024 * 1024;
    }
    return unit.empty() ? value : 0;
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--sizes 1k,64k,1M,16M] [--megabytes M] [--port P]\n", program);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) {
        usage(argv[0]);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sizes") == 0) {
            options.sizes.clear();
            std::string list = argv[i + 1];
            for (std::size_t from = 0; from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                const std::size_t size = parseSize(list.substr(from, comma - from));
                if (size == 0) {
                    usage(argv[0]);
                }
                options.sizes.push_back(size);
                from = comma + 1;
            }
        } else if (std::strcmp(argv[i], "--megabytes") == 0 && std::atol(argv[i + 1]) > 0) {
            options.megabytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--port") == 0 && std::atoi(argv[i + 1]) > 0) {
            options.port = std::atoi(argv[i + 1]);
        } else {
            usage(argv[0]);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    const Options options = parse(argc, argv);
    bench::printLoad("before");
    std::printf("%-8s %8s %8s %12s %10s %12s %10s %8s %8s\n", "size", "window", "samples", "zpb [1/s]", "zpb MB/s",
                "parsed [1/s]", "parsed MB/s", "ratio", "lost");
    try {
        ZpbSetup zpb(options.port);
        PlainSetup plain(options.port + 1);
        zpb.resize(1024);
        plain.resize(1024);
        if (!warmUp(zpb.path()) || !warmUp(plain.path())) {
            std::fprintf(stderr, "bench_zpb_sizes: a subscriber never received anything\n");
            return 1;
        }
        for (const std::size_t size : options.sizes) {
            zpb.resize(size);
            plain.resize(size);
            const long window = static_cast<long>(std::clamp<std::size_t>((32u << 20) / size, 2, 200));
            const long messages = static_cast<long>(
                std::clamp<std::size_t>((options.megabytes << 20) / size, static_cast<std::size_t>(window), 20000));
            std::vector<double> zpbRates;
            std::vector<double> plainRates;
            long zpbLost = 0;
            long plainLost = 0;
            for (int round = 0; round < ROUNDS; ++round) {
                zpbRates.push_back(measureThroughput(zpb.path(), messages, window, zpbLost));
                plainRates.push_back(measureThroughput(plain.path(), messages, window, plainLost));
            }
            const double z = median(zpbRates);
            const double p = median(plainRates);
            const double megabytes = static_cast<double>(size) / (1024.0 * 1024.0);
            std::printf("%-8s %8ld %8ld %12.0f %10.1f %12.0f %10.1f %7.2fx %4ld/%-4ld\n", sizeText(size).c_str(),
                        window, messages, z, z * megabytes, p, p * megabytes, z / p, zpbLost, plainLost);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zpb_sizes failed: %s\n", e.what());
        return 1;
    }
    bench::printLoad("after");
    return 0;
}
