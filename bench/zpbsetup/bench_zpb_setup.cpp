// What zpb entities cost at scale. First the time that the n-th subscriber takes to make
// (getSubscriber, a publisher of the same process on the topic), against a plain SUB socket made,
// connected and subscribed, then the same for the n-th synchronous client (getClient, a server of
// the same process) against a plain DEALER made and connected, in alternating batches, so that
// both sides have as many of their kind as each other when timed. Then, each in a process of its
// own started for it, what one entity of each kind holds once its connection is made: threads,
// descriptors and resident memory, the peer's share of the connection included; for publishers
// and servers, which connect to nothing, once bound, and for the runtime itself, once started.
//
//   bench_zpb_setup [--subscribers N] [--clients M] [--step S] [--port P]
//   (defaults 1000, 200, 50, 27950; ports P to P + 3 on 127.0.0.1)

#include <vornif/ApplyParamsArgs.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <PingServant.hpp>
#include <ProcessStats.hpp>

#include <zmq.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Sample = vornif::ApplyParamsArgs;

struct Options {
    int subscribers = 1000;
    int clients = 200;
    int step = 50;
    int port = 27950;
};

const std::string TOPIC = "/bench/setup";

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

// One kind of entity, made one at a time.
struct Kind {
    // Makes the next entity, which the kind keeps.
    std::function<void()> make;
    // Lets go of every entity made.
    std::function<void()> clear;
};

// The zpb subscribers of a publisher of this process.
class ZpbSubscribers {
public:
    explicit ZpbSubscribers(int port) : m_uri("zpb.ps://" + host(port) + TOPIC) {
        m_publisher = m_factory.getPublisher<Sample>(m_uri, {}, {});
    }
    Kind kind() {
        return Kind{[this] { m_subscribers.push_back(m_factory.getSubscriber<Sample>(m_uri, {}, {})); },
                    [this] {
                        for (auto& subscriber : m_subscribers) {
                            subscriber->close();
                        }
                        m_subscribers.clear();
                    }};
    }

private:
    const std::string m_uri;
    dov::kiv::QemFactory m_factory;
    std::unique_ptr<dov::kiv::ps::Publisher<Sample>> m_publisher;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> m_subscribers;
};

// zpb publishers of one endpoint of this process, the endpoint's first made beforehand.
class ZpbPublishers {
public:
    explicit ZpbPublishers(int port) : m_uri("zpb.ps://" + host(port) + TOPIC) {
        m_publishers.push_back(m_factory.getPublisher<Sample>(m_uri, {}, {}));
    }
    Kind kind() {
        return Kind{[this] { m_publishers.push_back(m_factory.getPublisher<Sample>(m_uri, {}, {})); },
                    [this] { m_publishers.clear(); }};
    }

private:
    const std::string m_uri;
    dov::kiv::QemFactory m_factory;
    std::vector<std::unique_ptr<dov::kiv::ps::Publisher<Sample>>> m_publishers;
};

// zpb publishers or servers (`servers`) each on a port of its own, from `port` on.
class ZpbEndpoints {
public:
    ZpbEndpoints(int port, bool servers) : m_port(port), m_servers(servers) {}
    Kind kind() {
        return Kind{[this] {
                        const std::string at = host(m_port++);
                        if (m_servers) {
                            m_serving.push_back(m_factory.getServer("zpb.rr://" + at, {}));
                        } else {
                            m_publishers.push_back(m_factory.getPublisher<Sample>("zpb.ps://" + at + TOPIC, {}, {}));
                        }
                    },
                    [this] {
                        m_serving.clear();
                        m_publishers.clear();
                    }};
    }

private:
    int m_port;
    const bool m_servers;
    dov::kiv::QemFactory m_factory;
    std::vector<std::shared_ptr<dov::kiv::rr::Server>> m_serving;
    std::vector<std::unique_ptr<dov::kiv::ps::Publisher<Sample>>> m_publishers;
};

// A context for as many sockets as the bench makes, as an application of that many would ask.
void sizeContext(zmq::context_t& context) { context.set(zmq::ctxopt::max_sockets, 8192); }

// Plain SUB sockets of the topic's frame, connected to a PUB of this process.
class PlainSubscribers {
public:
    explicit PlainSubscribers(int port)
        : m_endpoint("tcp://" + host(port)),
          m_topicFrame(dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC))) {
        sizeContext(m_context);
        m_pub = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pub);
        m_pub->set(zmq::sockopt::linger, 0);
        m_pub->bind(m_endpoint);
    }
    Kind kind() {
        return Kind{[this] {
                        m_subscribers.emplace_back(m_context, zmq::socket_type::sub);
                        auto& socket = m_subscribers.back();
                        socket.set(zmq::sockopt::linger, 0);
                        socket.connect(m_endpoint);
                        socket.set(zmq::sockopt::subscribe, m_topicFrame);
                    },
                    [this] { m_subscribers.clear(); }};
    }

private:
    const std::string m_endpoint;
    const std::string m_topicFrame;
    zmq::context_t m_context;
    std::unique_ptr<zmq::socket_t> m_pub;
    std::deque<zmq::socket_t> m_subscribers;
};

// Synchronous zpb clients of a server of this process.
class ZpbClients {
public:
    explicit ZpbClients(int port) : m_uri("zpb.rr://" + host(port)) {
        m_server = m_factory.getServer(m_uri, {});
        m_server->registerService("VornCmds", std::make_shared<bench::PingServant>(), "vornif", "vornif_VornCmds");
    }
    Kind kind() {
        return Kind{[this] {
                        const dov::kiv::Kiv::RrQosList qos{
                            std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::seconds(10))};
                        m_clients.push_back(m_factory.getClient<vornif::VornCmdsSync>(m_uri + "/VornCmds", qos, {}));
                    },
                    [this] { m_clients.clear(); }};
    }

private:
    const std::string m_uri;
    dov::kiv::QemFactory m_factory;
    std::shared_ptr<dov::kiv::rr::Server> m_server;
    std::vector<std::unique_ptr<vornif::VornCmdsSync>> m_clients;
};

// Plain DEALER sockets connected to a ROUTER of this process.
class PlainClients {
public:
    explicit PlainClients(int port) : m_endpoint("tcp://" + host(port)) {
        sizeContext(m_context);
        m_router = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::router);
        m_router->set(zmq::sockopt::linger, 0);
        m_router->bind(m_endpoint);
    }
    Kind kind() {
        return Kind{[this] {
                        m_dealers.emplace_back(m_context, zmq::socket_type::dealer);
                        m_dealers.back().set(zmq::sockopt::linger, 0);
                        m_dealers.back().connect(m_endpoint);
                    },
                    [this] { m_dealers.clear(); }};
    }

private:
    const std::string m_endpoint;
    zmq::context_t m_context;
    std::unique_ptr<zmq::socket_t> m_router;
    std::deque<zmq::socket_t> m_dealers;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// `count` entities of each side in alternating batches of `step`; each entity's time in the
// order made.
void timeSetup(Kind zpb, Kind plain, int count, int step, std::vector<double>& zpbTimes,
               std::vector<double>& plainTimes) {
    const auto batch = [step](Kind& kind, int from, int count, std::vector<double>& times) {
        for (int n = from; n < std::min(from + step, count); ++n) {
            const auto start = Clock::now();
            kind.make();
            times.push_back(millis(Clock::now() - start));
        }
    };
    for (int from = 0; from < count; from += step) {
        batch(zpb, from, count, zpbTimes);
        batch(plain, from, count, plainTimes);
    }
}

void printSetup(const char* what, const char* plainName, const std::vector<double>& zpb,
                const std::vector<double>& plain, int step) {
    std::printf("\nsetup of the n-th %s [ms], median (p90) of each batch of %d\n", what, step);
    std::printf("%-12s %18s %18s %10s\n", "n", "zpb", plainName, "zpb/plain");
    double first = 0;
    double last = 0;
    for (std::size_t from = 0; from < zpb.size(); from += static_cast<std::size_t>(step)) {
        const auto end = std::min(zpb.size(), from + static_cast<std::size_t>(step));
        const std::vector<double> z(zpb.begin() + static_cast<long>(from), zpb.begin() + static_cast<long>(end));
        const std::vector<double> p(plain.begin() + static_cast<long>(from), plain.begin() + static_cast<long>(end));
        const double zMedian = percentile(z, 0.5);
        const double pMedian = percentile(p, 0.5);
        char range[32];
        std::snprintf(range, sizeof range, "%zu-%zu", from + 1, end);
        std::printf("%-12s %9.3f (%6.3f) %9.3f (%6.3f) %9.2fx\n", range, zMedian, percentile(z, 0.9), pMedian,
                    percentile(p, 0.9), zMedian / pMedian);
        first = from == 0 ? zMedian : first;
        last = zMedian;
    }
    std::printf("%-12s %9.2fx\n", "last/first", last / first);
}

// Waits until the process's descriptors have stopped changing: the connections of the entities
// just made are opened on ZeroMQ's threads, after the calls that made them returned, and those
// beyond the listening socket's backlog only when the system tries them again, a second and
// then three seconds after the first try.
void settle() {
    long last = bench::processStats().descriptors;
    auto steady = Clock::now();
    const auto giveUp = steady + std::chrono::seconds(30);
    while (Clock::now() < giveUp && Clock::now() - steady < std::chrono::milliseconds(4500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = bench::processStats().descriptors;
        if (now != last) {
            last = now;
            steady = Clock::now();
        }
    }
}

// In a process of its own: what `count` entities of kind `name` hold together once connected,
// beyond what the process held with one of them made (the runtime, the peer, the binding); the
// runtime ("zpb-runtime") beyond what the process held before it. Prints "threads descriptors
// kB" for all of them.
int measureCost(const std::string& name, int count, int port) {
    std::unique_ptr<ZpbSubscribers> zpbSubscribers;
    std::unique_ptr<PlainSubscribers> plainSubscribers;
    std::unique_ptr<ZpbClients> zpbClients;
    std::unique_ptr<PlainClients> plainClients;
    std::unique_ptr<ZpbPublishers> zpbPublishers;
    std::unique_ptr<ZpbEndpoints> zpbEndpoints;
    std::shared_ptr<dov::kiv::Kiv> runtime;
    Kind kind;
    if (name == "zpb-runtime") {
        kind = Kind{[&] { runtime = dov::kiv::QemFactory().getKiv("zpb.ps://" + host(port) + TOPIC); }, [] {}};
    } else if (name == "zpb-publisher") {
        zpbPublishers = std::make_unique<ZpbPublishers>(port);
        kind = zpbPublishers->kind();
    } else if (name == "zpb-publisher-own-port" || name == "zpb-server") {
        zpbEndpoints = std::make_unique<ZpbEndpoints>(port, name == "zpb-server");
        kind = zpbEndpoints->kind();
    } else if (name == "zpb-subscriber") {
        zpbSubscribers = std::make_unique<ZpbSubscribers>(port);
        kind = zpbSubscribers->kind();
    } else if (name == "plain-subscriber") {
        plainSubscribers = std::make_unique<PlainSubscribers>(port);
        kind = plainSubscribers->kind();
    } else if (name == "zpb-client") {
        zpbClients = std::make_unique<ZpbClients>(port);
        kind = zpbClients->kind();
    } else if (name == "plain-client") {
        plainClients = std::make_unique<PlainClients>(port);
        kind = plainClients->kind();
    } else {
        return 2;
    }
    if (name != "zpb-runtime") {
        kind.make();
    }
    settle();
    const bench::ProcessStats before = bench::processStats();
    for (int i = 0; i < count; ++i) {
        kind.make();
    }
    settle();
    const bench::ProcessStats after = bench::processStats();
    std::printf("%ld %ld %ld\n", after.threads - before.threads, after.descriptors - before.descriptors,
                after.residentKb - before.residentKb);
    std::fflush(stdout);
    std::_Exit(0);
}

// Runs measureCost in a new process of this program and reads what it printed.
bool costOf(const std::string& name, int count, int port, bench::ProcessStats& total) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return false;
    }
    const std::string command =
        std::string(self) + " --cost " + name + " " + std::to_string(count) + " " + std::to_string(port);
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return false;
    }
    const bool read =
        std::fscanf(child, "%ld %ld %ld", &total.threads, &total.descriptors, &total.residentKb) == 3;
    return ::pclose(child) == 0 && read;
}

void printCosts(const Options& options) {
    std::printf("\nwhat one entity holds, each kind in a process of its own, its peer there too\n");
    std::printf("%-22s %8s %10s %12s %12s\n", "entity", "count", "threads", "descriptors", "memory [kB]");
    const struct {
        const char* name;
        int count;
    } kinds[] = {{"zpb-subscriber", options.subscribers},
                 {"plain-subscriber", options.subscribers},
                 {"zpb-client", options.clients},
                 {"plain-client", options.clients},
                 {"zpb-publisher", options.clients},
                 {"zpb-publisher-own-port", options.clients},
                 {"zpb-server", options.clients},
                 {"zpb-runtime", 1}};
    for (const auto& kind : kinds) {
        bench::ProcessStats total;
        if (!costOf(kind.name, kind.count, options.port, total)) {
            std::printf("%-22s %8d %10s\n", kind.name, kind.count, "failed");
            continue;
        }
        const double n = kind.count;
        std::printf("%-22s %8d %10.2f %12.2f %12.1f\n", kind.name, kind.count, total.threads / n,
                    total.descriptors / n, total.residentKb / n);
    }
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--subscribers N] [--clients M] [--step S] [--port P]\n", program);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    Options options;
    const long limit = bench::raiseDescriptorLimit(65536);
    if (argc == 5 && std::strcmp(argv[1], "--cost") == 0) {
        return measureCost(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc % 2 == 0) {
        usage(argv[0]);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--subscribers") == 0 && value > 0) {
            options.subscribers = value;
        } else if (std::strcmp(argv[i], "--clients") == 0 && value > 0) {
            options.clients = value;
        } else if (std::strcmp(argv[i], "--step") == 0 && value > 0) {
            options.step = value;
        } else if (std::strcmp(argv[i], "--port") == 0 && value > 0) {
            options.port = value;
        } else {
            usage(argv[0]);
        }
    }
    bench::printLoad("before");
    std::printf("descriptors: a soft limit of %ld\n", limit);
    try {
        std::vector<double> zpbTimes;
        std::vector<double> plainTimes;
        {
            ZpbSubscribers zpb(options.port);
            PlainSubscribers plain(options.port + 1);
            timeSetup(zpb.kind(), plain.kind(), options.subscribers, options.step, zpbTimes, plainTimes);
            printSetup("subscriber", "SUB", zpbTimes, plainTimes, options.step);
            zpb.kind().clear();
        }
        zpbTimes.clear();
        plainTimes.clear();
        {
            ZpbClients zpb(options.port + 2);
            PlainClients plain(options.port + 3);
            timeSetup(zpb.kind(), plain.kind(), options.clients, options.step, zpbTimes, plainTimes);
            printSetup("synchronous client", "DEALER", zpbTimes, plainTimes, options.step);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zpb_setup failed: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    printCosts(options);
    bench::printLoad("after");
    return 0;
}
