// A process at its descriptor limit, at each of several soft limits, every scene in a process of
// its own started for it at that limit:
//
// - subscribers: a publisher and, back to back, subscribers of its topic in the same process
//   until the first is refused; how many were made, whether each hears the publisher, and the
//   processor time of the process at the limit: idle, while another process knocks at its
//   endpoint (20 SUB and 20 DEALER sockets, connecting again as ZeroMQ does), and while it
//   knocks once another thread of the process has taken every descriptor left;
// - mixed: 50 servers, clients of them (200, or a tenth of the limit where that is less), a
//   publisher and subscribers of it until the first is refused: the same figures, the clients
//   called, the other process knocking at all 51 endpoints;
// - heap: an idle publisher, which never publishes, while 1500 subscribers of another process
//   connect, stay three seconds and leave, twice: the processor time while they are connected
//   or kept out by the limit, trying again, and the heap in use that is left per subscriber that
//   left;
// - costs (where 1010 of each kind fit): the time that the n-th entity of each kind takes to make
//   (servers and publishers each on a port of their own, publishers of one endpoint, subscribers
//   of it and clients of one server), at n = 10, 100, 500 and 1000 (the median of the 21 around
//   n, the first 21 for n = 10), and the time that closing them takes, with the descriptors that the process holds
//   afterwards beyond what it held before they were made (servers and publishers on ports of
//   their own let go of, publishers of one endpoint closed and let go of, the others closed and
//   still held), and the errors logged meanwhile.
//
// One table, a column for each limit. The process raises its hard limit on nothing; a soft limit
// above the hard one is taken as the hard one.
//
//   bench_zpb_limit [--limits 1024,4096,20000] [--port P]
//   (default port 21000; ports P to P + 2100 on 127.0.0.1)

#include <vornif/ApplyParamsArgs.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <LoadLine.hpp>
#include <PingServant.hpp>
#include <ProcessStats.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <zmq.hpp>

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Sample = vornif::ApplyParamsArgs;
using namespace std::chrono_literals;

const std::string TOPIC = "/bench/limit";

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string topicUri(int port) { return "zpb.ps://" + host(port) + TOPIC; }
std::string serverUri(int port) { return "zpb.rr://" + host(port); }
std::string endpointOf(int port) { return "tcp://" + host(port); }

// What a scene found: one line "name value" each, read by the process that started it.
void report(const std::string& name, const std::string& value) {
    std::printf("%s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The records of the runtime's log at WARN and above, counted; nothing goes to the console.
class CountingAppender : public log4cplus::Appender {
public:
    void close() override {}
    static std::atomic<long> warnings;
    static std::atomic<long> errors;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        if (event.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL) {
            ++errors;
        } else if (event.getLogLevel() >= log4cplus::WARN_LOG_LEVEL) {
            ++warnings;
        }
    }
};
std::atomic<long> CountingAppender::warnings{0};
std::atomic<long> CountingAppender::errors{0};

void countLogRecords() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
    root.addAppender(log4cplus::SharedAppenderPtr(new CountingAppender));
}

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time of the process over `window`, in per cent of one processor.
double busyPercent(std::chrono::milliseconds window) {
    const double before = processorSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (processorSeconds() - before) / seconds * 100.0;
}

// The soft limit on descriptors `wanted`, or the hard limit where that is lower; the one set.
long lowerLimit(long wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<long>(limit.rlim_max) > wanted
                         ? static_cast<rlim_t>(wanted)
                         : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// Every descriptor left, taken, as another thread of the application would.
std::vector<int> takeEveryDescriptor() {
    std::vector<int> taken;
    for (int descriptor = eventfd(0, EFD_CLOEXEC); descriptor >= 0; descriptor = eventfd(0, EFD_CLOEXEC)) {
        taken.push_back(descriptor);
    }
    return taken;
}

void giveBack(std::vector<int>& taken) {
    for (const int descriptor : taken) {
        ::close(descriptor);
    }
    taken.clear();
}

std::string self() {
    char path[4096] = {};
    return ::readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}

// Starts this program again with `arguments` (after the program's name).
pid_t startSelf(const std::vector<std::string>& arguments) {
    const std::string program = self();
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(program.c_str(), argv.data());
        std::_Exit(127);
    }
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
}

// Another process: `perEndpoint` SUB and as many DEALER sockets to each of `endpoints`, which
// ZeroMQ connects again and again while they are refused, for `seconds`.
int knock(int seconds, int perEndpoint, const std::vector<std::string>& endpoints) {
    lowerLimit(1 << 20);
    zmq::context_t context;
    context.set(zmq::ctxopt::max_sockets, 65535);
    std::deque<zmq::socket_t> sockets;
    for (const auto& endpoint : endpoints) {
        for (int i = 0; i < perEndpoint; ++i) {
            for (const auto type : {zmq::socket_type::sub, zmq::socket_type::dealer}) {
                sockets.emplace_back(context, type);
                sockets.back().set(zmq::sockopt::linger, 0);
                sockets.back().connect(endpoint);
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sockets.clear();
    return 0;
}

// Another process: `count` SUB sockets of the topic at `endpoint`, connected together, kept for
// three seconds and closed, `rounds` times.
int comeAndGo(int rounds, int count, const std::string& endpoint) {
    lowerLimit(1 << 20);
    zmq::context_t context;
    context.set(zmq::ctxopt::max_sockets, 65535);
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC));
    for (int round = 0; round < rounds; ++round) {
        std::deque<zmq::socket_t> sockets;
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(context, zmq::socket_type::sub);
            sockets.back().set(zmq::sockopt::linger, 0);
            sockets.back().set(zmq::sockopt::subscribe, topicFrame);
            sockets.back().connect(endpoint);
        }
        std::this_thread::sleep_for(3s);
        sockets.clear();
        std::this_thread::sleep_for(1s);
    }
    return 0;
}

std::shared_ptr<Sample> sampleOf(dov::kiv::ps::Publisher<Sample>& publisher) {
    auto sample = publisher.createDataEntity();
    sample->setTarget("limit");
    sample->setReset(false);
    return sample;
}

// Subscribers of `uri` made back to back until the first is refused; reported under `kind`.
void subscribeUntilRefused(const dov::kiv::QemFactory& factory, const std::string& uri, const std::string& kind,
                           long limit, std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>>& subscribers) {
    std::string refusal;
    double refusalMs = 0;
    while (refusal.empty() && subscribers.size() < 100000) {
        const auto start = Clock::now();
        try {
            subscribers.push_back(factory.getSubscriber<Sample>(uri, {}, {}));
        } catch (const dov::kiv::KivException& e) {
            refusal = e.what();
            refusalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    }
    report(kind + ".made", std::to_string(subscribers.size()));
    const bool named = refusal.find("Too many open files") != std::string::npos &&
                       refusal.find("limit of " + std::to_string(limit) + " descriptors") != std::string::npos;
    report(kind + ".refused", refusal.empty() ? "none" : named ? fixed(refusalMs, 2) + "ms" : "other");
}

// Publishes, once a second, until every subscriber has had a sample, for a minute at most:
// every connection of the process to its publisher is carried by that publisher's one I/O thread,
// and at a few thousand subscribers ten samples a second would keep it busy.
void hear(dov::kiv::ps::Publisher<Sample>& publisher,
          const std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>>& subscribers, const std::string& kind) {
    std::vector<bool> heard(subscribers.size(), false);
    std::size_t count = 0;
    const auto start = Clock::now();
    auto nextPublish = start;
    while (count < subscribers.size() && Clock::now() - start < 60s) {
        if (Clock::now() >= nextPublish) {
            publisher.publish(*sampleOf(publisher), 1000ms);
            nextPublish += 1s;
        }
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            if (!heard[i] && !subscribers[i]->read(0).empty()) {
                heard[i] = true;
                ++count;
            }
        }
    }
    report(kind + ".heard", std::to_string(count));
    report(kind + ".heard.s", fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1));
}

// The process at its limit: idle, while another process knocks at `endpoints`, and while it
// knocks once every descriptor left is taken.
void busyAtTheLimit(const std::vector<std::string>& endpoints, int perEndpoint) {
    std::this_thread::sleep_for(1s);
    report("idle.percent", fixed(busyPercent(3000ms), 1));
    const pid_t knocker = startSelf({"--knock", "9", std::to_string(perEndpoint), [&] {
                                         std::string joined;
                                         for (const auto& endpoint : endpoints) {
                                             joined += (joined.empty() ? "" : ",") + endpoint;
                                         }
                                         return joined;
                                     }()});
    std::this_thread::sleep_for(1000ms);
    report("knocked.percent", fixed(busyPercent(3000ms), 1));
    std::vector<int> taken = takeEveryDescriptor();
    report("knocked.spent.percent", fixed(busyPercent(3000ms), 1));
    giveBack(taken);
    reap(knocker);
}

int sceneSubscribers(long wanted, int port) {
    const long limit = lowerLimit(wanted);
    const dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<Sample>(topicUri(port), {}, {});
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    subscribeUntilRefused(factory, topicUri(port), "subscribers", limit, subscribers);
    const long errors = CountingAppender::errors.load();
    hear(*publisher, subscribers, "subscribers");
    busyAtTheLimit({endpointOf(port)}, 20);
    report("errors", std::to_string(CountingAppender::errors.load() - errors));
    std::_Exit(0);
}

int sceneMixed(long wanted, int port) {
    constexpr int SERVERS = 50;
    const long limit = lowerLimit(wanted);
    const dov::kiv::QemFactory factory;
    std::vector<std::shared_ptr<dov::kiv::rr::Server>> servers;
    std::vector<std::string> endpoints{endpointOf(port)};
    for (int i = 1; i <= SERVERS; ++i) {
        servers.push_back(factory.getServer(serverUri(port + i), {}));
        servers.back()->registerService("VornCmds", std::make_shared<bench::PingServant>(), "vornif",
                                        "vornif_VornCmds");
        endpoints.push_back(endpointOf(port + i));
    }
    const dov::kiv::Kiv::RrQosList qos{std::make_shared<dov::kiv::rr::qos::ReplyTime>(10000ms)};
    std::vector<std::unique_ptr<vornif::VornCmdsSync>> clients;
    const long wantedClients = std::min<long>(200, limit / 10);
    try {
        while (static_cast<long>(clients.size()) < wantedClients) {
            const int server = 1 + static_cast<int>(clients.size()) % SERVERS;
            clients.push_back(factory.getClient<vornif::VornCmdsSync>(serverUri(port + server) + "/VornCmds", qos, {}));
        }
    } catch (const dov::kiv::KivException&) {
    }
    report("mixed.clients", std::to_string(clients.size()));
    auto publisher = factory.getPublisher<Sample>(topicUri(port), {}, {});
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    subscribeUntilRefused(factory, topicUri(port), "mixed", limit, subscribers);
    const long errors = CountingAppender::errors.load();
    hear(*publisher, subscribers, "mixed");
    std::size_t answered = 0;
    for (const auto& client : clients) {
        try {
            answered += client->Ping() == "Ping!" ? 1 : 0;
        } catch (const std::exception&) {
        }
    }
    report("mixed.answered", std::to_string(answered));
    busyAtTheLimit(endpoints, 20);
    report("errors", std::to_string(CountingAppender::errors.load() - errors));
    std::_Exit(0);
}

int sceneHeap(long wanted, int port) {
    constexpr int SUBSCRIBERS = 1500;
    lowerLimit(wanted);
    const dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<Sample>(topicUri(port), {}, {});
    std::this_thread::sleep_for(500ms);
    const auto before = static_cast<double>(mallinfo2().uordblks);
    const pid_t subscribers = startSelf({"--come-and-go", "2", std::to_string(SUBSCRIBERS), endpointOf(port)});
    // Those that the limit keeps out try again meanwhile.
    std::this_thread::sleep_for(1000ms);
    report("heap.connecting.percent", fixed(busyPercent(1500ms), 1));
    reap(subscribers);
    std::this_thread::sleep_for(1s);
    const auto after = static_cast<double>(mallinfo2().uordblks);
    report("heap.kB", fixed((after - before) / 1024.0 / (2.0 * SUBSCRIBERS), 2));
    report("errors", std::to_string(CountingAppender::errors.load()));
    std::_Exit(0);
}

// The median time of the n-th and the ten before and after it (from the first, for n up to 10).
double medianAround(const std::vector<double>& times, std::size_t n) {
    const std::size_t first = n > 11 ? n - 11 : 0;
    if (n == 0 || times.size() < first + 21) {
        return 0;
    }
    std::vector<double> window(times.begin() + static_cast<long>(first), times.begin() + static_cast<long>(first + 21));
    std::sort(window.begin(), window.end());
    return window[window.size() / 2];
}

// Makes `count` entities with `make` (the i-th), timing each; reports the n-th's time under `kind`.
void timeMaking(const std::string& kind, int count, const std::function<void(int)>& make) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        make(i);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (const std::size_t n : {10u, 100u, 500u, 1000u}) {
        report(kind + ".n" + std::to_string(n) + ".ms", fixed(medianAround(times, n), 3));
    }
    const double first = medianAround(times, 10);
    const double last = medianAround(times, 1000);
    report(kind + ".ratio", first > 0 && last > 0 ? fixed(last / first, 2) + "x" : "-");
}

long closingErrors = 0;

// Closes every entity with `close`, timing it, and reports how many descriptors the process
// holds, once ZeroMQ has closed what it closes on its own threads, beyond `before`.
void timeClosing(const std::string& kind, long before, const std::function<void()>& close) {
    const long errors = CountingAppender::errors.load();
    const auto start = Clock::now();
    close();
    report(kind + ".close.s", fixed(std::chrono::duration<double>(Clock::now() - start).count(), 3));
    std::this_thread::sleep_for(300ms);
    report(kind + ".left", std::to_string(bench::processStats().descriptors - before));
    closingErrors += CountingAppender::errors.load() - errors;
}

int sceneCosts(long wanted, int port) {
    constexpr int COUNT = 1010;
    lowerLimit(wanted);
    const dov::kiv::QemFactory factory;
    // The runtime and the binding, loaded and started, are not the entities' own.
    factory.getPublisher<Sample>(topicUri(port + 2099), {}, {})->close();
    std::this_thread::sleep_for(300ms);
    {
        const long before = bench::processStats().descriptors;
        std::vector<std::shared_ptr<dov::kiv::rr::Server>> servers;
        timeMaking("server", COUNT, [&](int i) { servers.push_back(factory.getServer(serverUri(port + i), {})); });
        timeClosing("server", before, [&] { servers.clear(); });
    }
    {
        const long before = bench::processStats().descriptors;
        std::vector<std::unique_ptr<dov::kiv::ps::Publisher<Sample>>> publishers;
        timeMaking("publisher", COUNT, [&](int i) {
            publishers.push_back(factory.getPublisher<Sample>(topicUri(port + 1050 + i), {}, {}));
        });
        timeClosing("publisher", before, [&] { publishers.clear(); });
    }
    // The entities of one endpoint, its publisher or server made first.
    {
        auto first = factory.getPublisher<Sample>(topicUri(port), {}, {});
        const long before = bench::processStats().descriptors;
        std::vector<std::unique_ptr<dov::kiv::ps::Publisher<Sample>>> publishers;
        timeMaking("shared", COUNT,
                   [&](int) { publishers.push_back(factory.getPublisher<Sample>(topicUri(port), {}, {})); });
        // A closed publisher keeps its own socket until it goes.
        timeClosing("shared", before, [&] {
            for (auto& publisher : publishers) {
                publisher->close();
            }
            publishers.clear();
        });
        std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
        const long subscribersBefore = bench::processStats().descriptors;
        timeMaking("subscriber", COUNT,
                   [&](int) { subscribers.push_back(factory.getSubscriber<Sample>(topicUri(port), {}, {})); });
        std::this_thread::sleep_for(300ms);
        timeClosing("subscriber", subscribersBefore, [&] {
            for (auto& subscriber : subscribers) {
                subscriber->close();
            }
        });
    }
    {
        auto server = factory.getServer(serverUri(port + 1), {});
        server->registerService("VornCmds", std::make_shared<bench::PingServant>(), "vornif", "vornif_VornCmds");
        const dov::kiv::Kiv::RrQosList qos{std::make_shared<dov::kiv::rr::qos::ReplyTime>(10000ms)};
        const long before = bench::processStats().descriptors;
        std::vector<std::unique_ptr<vornif::VornCmdsSync>> clients;
        timeMaking("client", COUNT, [&](int) {
            clients.push_back(factory.getClient<vornif::VornCmdsSync>(serverUri(port + 1) + "/VornCmds", qos, {}));
        });
        std::this_thread::sleep_for(300ms);
        timeClosing("client", before, [&] {
            for (auto& client : clients) {
                client->close();
            }
        });
    }
    report("errors", std::to_string(closingErrors));
    std::_Exit(0);
}

// Runs scene `name` at soft limit `limit` in a new process of this program and reads what it
// reported; a scene that did not end well reports "failed".
std::map<std::string, std::string> runScene(const std::string& name, long limit, int port) {
    const std::string command =
        self() + " --scene " + name + " " + std::to_string(limit) + " " + std::to_string(port);
    std::map<std::string, std::string> found;
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return found;
    }
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        if (fields >> key >> value) {
            found[key] = value;
        }
    }
    if (::pclose(child) != 0) {
        found["failed"] = "yes";
    }
    return found;
}

struct Row {
    const char* scene;
    const char* key;
    const char* title;
};

const Row ROWS[] = {
    {"subscribers", "subscribers.made", "subscribers made back to back to a publisher of the process"},
    {"subscribers", "subscribers.refused", "the next refused, naming the limit, in"},
    {"subscribers", "subscribers.heard", "of them heard the publisher"},
    {"subscribers", "subscribers.heard.s", "all heard within [s]"},
    {"subscribers", "idle.percent", "idle at the limit [% of a core]"},
    {"subscribers", "knocked.percent", "another process knocking [%]"},
    {"subscribers", "knocked.spent.percent", "knocking, every descriptor left taken [%]"},
    {"subscribers", "errors", "errors logged after the refusal"},
    {"mixed", "mixed.clients", "mixed: clients of 50 servers"},
    {"mixed", "mixed.answered", "of them answered"},
    {"mixed", "mixed.made", "then subscribers made back to back"},
    {"mixed", "mixed.refused", "the next refused, naming the limit, in"},
    {"mixed", "mixed.heard", "of them heard the publisher"},
    {"mixed", "mixed.heard.s", "all heard within [s]"},
    {"mixed", "idle.percent", "idle at the limit [%]"},
    {"mixed", "knocked.percent", "another process knocking at 51 endpoints [%]"},
    {"mixed", "knocked.spent.percent", "knocking, every descriptor left taken [%]"},
    {"mixed", "errors", "errors logged after the refusal"},
    {"heap", "heap.connecting.percent", "idle publisher, 1500 subscribers of another process [%]"},
    {"heap", "heap.kB", "its heap left per subscriber that left [kB]"},
    {"heap", "errors", "errors logged"},
    {"costs", "server.n10.ms", "10th server [ms]"},
    {"costs", "server.n100.ms", "100th server [ms]"},
    {"costs", "server.n500.ms", "500th server [ms]"},
    {"costs", "server.n1000.ms", "1000th server [ms]"},
    {"costs", "server.ratio", "1000th / 10th server"},
    {"costs", "publisher.n10.ms", "10th publisher on a port of its own [ms]"},
    {"costs", "publisher.n1000.ms", "1000th publisher on a port of its own [ms]"},
    {"costs", "publisher.ratio", "1000th / 10th publisher on a port of its own"},
    {"costs", "shared.n10.ms", "10th publisher of one endpoint [ms]"},
    {"costs", "shared.n1000.ms", "1000th publisher of one endpoint [ms]"},
    {"costs", "shared.ratio", "1000th / 10th publisher of one endpoint"},
    {"costs", "subscriber.n10.ms", "10th subscriber [ms]"},
    {"costs", "subscriber.n1000.ms", "1000th subscriber [ms]"},
    {"costs", "subscriber.ratio", "1000th / 10th subscriber"},
    {"costs", "client.n10.ms", "10th client [ms]"},
    {"costs", "client.n1000.ms", "1000th client [ms]"},
    {"costs", "client.ratio", "1000th / 10th client"},
    {"costs", "server.close.s", "1010 servers let go of [s]"},
    {"costs", "server.left", "descriptors left of them"},
    {"costs", "publisher.close.s", "1010 publishers on ports of their own let go of [s]"},
    {"costs", "publisher.left", "descriptors left of them"},
    {"costs", "shared.close.s", "1010 publishers of one endpoint closed and let go of [s]"},
    {"costs", "shared.left", "descriptors left of them, still held"},
    {"costs", "subscriber.close.s", "1010 subscribers closed [s]"},
    {"costs", "subscriber.left", "descriptors left of them, still held"},
    {"costs", "client.close.s", "1010 clients closed [s]"},
    {"costs", "client.left", "descriptors left of them, still held"},
    {"costs", "errors", "errors logged while closing"},
};

std::vector<long> parseLimits(const char* text) {
    std::vector<long> limits;
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const long limit = std::atol(item.c_str());
        if (limit > 0) {
            limits.push_back(limit);
        }
    }
    return limits;
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--limits 1024,4096,20000] [--port P]\n", program);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--knock") == 0) {
        std::vector<std::string> endpoints;
        std::istringstream list(argv[4]);
        for (std::string endpoint; std::getline(list, endpoint, ',');) {
            endpoints.push_back(endpoint);
        }
        return knock(std::atoi(argv[2]), std::atoi(argv[3]), endpoints);
    }
    if (argc == 5 && std::strcmp(argv[1], "--come-and-go") == 0) {
        return comeAndGo(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    }
    const log4cplus::Initializer logging;
    if (argc == 5 && std::strcmp(argv[1], "--scene") == 0) {
        countLogRecords();
        const std::string scene = argv[2];
        const long limit = std::atol(argv[3]);
        const int port = std::atoi(argv[4]);
        if (scene == "subscribers") {
            return sceneSubscribers(limit, port);
        }
        if (scene == "mixed") {
            return sceneMixed(limit, port);
        }
        if (scene == "heap") {
            return sceneHeap(limit, port);
        }
        if (scene == "costs") {
            return sceneCosts(limit, port);
        }
        return 2;
    }
    std::vector<long> limits{1024, 4096, 20000};
    int port = 21000;
    if (argc % 2 == 0) {
        usage(argv[0]);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--limits") == 0 && !parseLimits(argv[i + 1]).empty()) {
            limits = parseLimits(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--port") == 0 && std::atoi(argv[i + 1]) > 0) {
            port = std::atoi(argv[i + 1]);
        } else {
            usage(argv[0]);
        }
    }
    bench::printLoad("before");
    rlimit hard{};
    getrlimit(RLIMIT_NOFILE, &hard);
    std::printf("descriptors: the hard limit is %s\n",
                hard.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(hard.rlim_max).c_str());
    std::map<long, std::map<std::string, std::map<std::string, std::string>>> results;
    for (const long limit : limits) {
        for (const char* scene : {"subscribers", "mixed", "heap", "costs"}) {
            // 1010 servers and as many publishers, three descriptors each.
            if (std::strcmp(scene, "costs") == 0 && limit < 8192) {
                continue;
            }
            results[limit][scene] = runScene(scene, limit, port);
        }
    }
    std::printf("\n%-62s", "soft limit");
    for (const long limit : limits) {
        std::printf(" %12ld", limit);
    }
    std::printf("\n");
    for (const Row& row : ROWS) {
        std::printf("%-62s", row.title);
        for (const long limit : limits) {
            const auto& scene = results[limit][row.scene];
            const auto found = scene.find(row.key);
            std::printf(" %12s", found != scene.end()         ? found->second.c_str()
                                 : scene.count("failed") != 0 ? "failed"
                                                              : "-");
        }
        std::printf("\n");
    }
    bench::printLoad("after");
    return 0;
}
