// One publisher feeding subscribers spread over processes of their own: the zpb publisher of this
// process (QemFactory) and S zpb subscribers with an asynchronous callback that counts, spread
// over P processes, against a plain PUB of this process that serialises each sample anew and S
// plain SUB sockets, each read by a thread of its own that parses the payload into a message it
// keeps, spread the same way. Throughput of StartGuidingArgs with at most a window of samples in
// flight (a sample counts as arrived once every subscriber has it), and the processor time of
// all the processes, the publisher's included, per delivery (per sample and subscriber); the
// publishing thread sleeps while it waits for the window, so that its time is the publishing's.
// The two paths in alternating rounds (the median round). The subscribers' processes are this
// program, started again for each; their counts are in memory the processes share.
//
//   bench_zpb_processes [--processes P] [--subscribers S] [--messages N] [--port P]
//   (defaults 4, 64, 100000, 27970; ports P and P + 1 on 127.0.0.1)

#include <vornif/StartGuidingArgs.hpp>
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
#include <ProcessStats.hpp>
#include <WindowedBurst.hpp>

#include <zmq.hpp>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Sample = vornif::StartGuidingArgs;
using Message = generated::zpb::vornif::StartGuidingArgs;

const std::string TOPIC = "/bench/processes";

constexpr int MAX_SUBSCRIBERS = 1024;

// What the processes share: each subscriber's count, per path, and each process's state.
struct Shared {
    std::atomic<long> received[2][MAX_SUBSCRIBERS];
    std::atomic<int> ready;
    std::atomic<bool> stop;
};

enum PathIndex { ZPB = 0, PLAIN = 1 };

struct Options {
    int processes = 4;
    int subscribers = 64;
    long messages = 100000;
    int port = 27970;
};

Shared* mapShared(int descriptor) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<Shared*>(memory);
}

std::string endpointOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// A subscribers' process of the zpb path: `count` subscribers, counting from `first`.
void runZpbChild(Shared& shared, int first, int count, int port) {
    const dov::kiv::QemFactory factory;
    const std::string uri = "zpb.ps://" + endpointOf(port) + TOPIC;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> subscriptions;
    for (int i = 0; i < count; ++i) {
        subscribers.push_back(factory.getSubscriber<Sample>(uri, {}, {}));
        auto* counter = &shared.received[ZPB][first + i];
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Sample>{},
            [counter](dov::kiv::ps::Subscriber<Sample>&, const dov::kiv::ps::DataEvent<Sample>&) {
                counter->fetch_add(1, std::memory_order_release);
            }));
    }
    shared.ready.fetch_add(1);
    while (!shared.stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& subscription : subscriptions) {
        subscription->close();
    }
    for (auto& subscriber : subscribers) {
        subscriber->close();
    }
}

// A subscribers' process of the plain path: `count` SUB sockets, a thread each.
void runPlainChild(Shared& shared, int first, int count, int port) {
    zmq::context_t context;
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC));
    std::deque<zmq::socket_t> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back(context, zmq::socket_type::sub);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().set(zmq::sockopt::subscribe, topicFrame);
        sockets.back().connect("tcp://" + endpointOf(port));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&shared, &socket = sockets[static_cast<std::size_t>(i)], counter = first + i] {
            bench::receiveSamples<Message>(socket, shared.stop, shared.received[PLAIN][counter]);
        });
    }
    shared.ready.fetch_add(1);
    for (auto& thread : threads) {
        thread.join();
    }
}

// One way of publishing and what its subscribers have received.
struct Path : bench::Arrivals {
    std::function<void()> send;
    std::vector<pid_t> processes;

    // The processor time of this process and of the path's subscribers' processes.
    double processorSeconds() const {
        double seconds = bench::processorSeconds(::getpid());
        for (const pid_t pid : processes) {
            seconds += bench::processorSeconds(pid);
        }
        return seconds;
    }
};

constexpr long WINDOW = 200;
constexpr int ROUNDS = 7;

struct Round {
    double perSecond = 0;
    double processorPerDelivery = 0;
};

Round measureThroughput(const Path& path, long messages, long& lost) {
    const long totalBefore = path.total();
    const double processorBefore = path.processorSeconds();
    const auto burst = bench::windowedBurst([&path] { return path.count(); }, path.send, messages, WINDOW,
                                            std::chrono::milliseconds(1000), std::chrono::microseconds(20));
    const long arrived = path.total() - totalBefore;
    const double processor = path.processorSeconds() - processorBefore;
    lost += burst.sent * path.subscribers() - arrived;
    Round round;
    round.perSecond = burst.seconds > 0
                          ? static_cast<double>(arrived) / static_cast<double>(path.subscribers()) / burst.seconds
                          : 0;
    round.processorPerDelivery = arrived > 0 ? processor / static_cast<double>(arrived) : 0;
    return round;
}

bool warmUp(Path& path) {
    const bool arrived = bench::warmUp([&path] { return path.count(); }, path.send, std::chrono::seconds(20),
                                       std::chrono::milliseconds(300));
    path.level();
    return arrived;
}

// Starts this program again as the subscribers' process `index` of path `kind`.
pid_t startChild(const char* kind, int descriptor, int first, int count, int port) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return -1;
    }
    const std::vector<std::string> args{self,
                                        "--child",
                                        kind,
                                        std::to_string(descriptor),
                                        std::to_string(first),
                                        std::to_string(count),
                                        std::to_string(port)};
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(self, argv.data());
        std::_Exit(127);
    }
    return pid;
}

Options parse(int argc, char** argv) {
    Options options;
    const auto usage = [argv] {
        std::fprintf(stderr, "usage: %s [--processes P] [--subscribers S] [--messages N] [--port P]\n", argv[0]);
        std::exit(2);
    };
    if (argc % 2 == 0) {
        usage();
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const long value = std::atol(argv[i + 1]);
        if (value <= 0) {
            usage();
        }
        if (std::strcmp(argv[i], "--processes") == 0) {
            options.processes = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--subscribers") == 0 && value <= MAX_SUBSCRIBERS) {
            options.subscribers = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--messages") == 0) {
            options.messages = value;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            options.port = static_cast<int>(value);
        } else {
            usage();
        }
    }
    if (options.processes > options.subscribers) {
        usage();
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    bench::raiseDescriptorLimit(65536);
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
        Shared* shared = mapShared(std::atoi(argv[3]));
        if (shared == nullptr) {
            return 1;
        }
        const int first = std::atoi(argv[4]);
        const int count = std::atoi(argv[5]);
        const int port = std::atoi(argv[6]);
        if (std::strcmp(argv[2], "zpb") == 0) {
            runZpbChild(*shared, first, count, port);
        } else {
            runPlainChild(*shared, first, count, port);
        }
        return 0;
    }
    const Options options = parse(argc, argv);
    bench::printLoad("before");
    const int descriptor = ::memfd_create("bench_zpb_processes", 0);
    if (descriptor < 0 || ::ftruncate(descriptor, sizeof(Shared)) != 0) {
        std::perror("bench_zpb_processes: shared memory");
        return 1;
    }
    Shared* shared = mapShared(descriptor);
    if (shared == nullptr) {
        std::perror("bench_zpb_processes: shared memory");
        return 1;
    }
    int status = 0;
    {
        // The publishing side of each path, bound before any subscriber connects.
        const dov::kiv::QemFactory factory;
        auto publisher =
            factory.getPublisher<Sample>("zpb.ps://" + endpointOf(options.port) + TOPIC, {}, {});
        auto sample = std::shared_ptr<Sample>(publisher->createDataEntity());
        sample->setCamera(vorntypes::IMG_GP2);
        sample->setForce(true);
        zmq::context_t context;
        bench::SerialisingPub<Sample, Message> pub(context, "tcp://" + endpointOf(options.port + 1), TOPIC);
        pub.message().set_camera(generated::zpb::vorntypes::IMG_GP2);
        pub.message().set_force(true);

        Path paths[2];
        paths[ZPB].send = [&] { publisher->publish(*sample, std::chrono::milliseconds(1000)); };
        paths[PLAIN].send = [&pub] { pub.send(); };
        for (int i = 0; i < options.subscribers; ++i) {
            paths[ZPB].received.push_back(&shared->received[ZPB][i]);
            paths[PLAIN].received.push_back(&shared->received[PLAIN][i]);
        }
        for (int p = 0; p < options.processes; ++p) {
            const int first = options.subscribers * p / options.processes;
            const int count = options.subscribers * (p + 1) / options.processes - first;
            paths[ZPB].processes.push_back(startChild("zpb", descriptor, first, count, options.port));
            paths[PLAIN].processes.push_back(startChild("plain", descriptor, first, count, options.port + 1));
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (shared->ready.load() < 2 * options.processes && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (shared->ready.load() < 2 * options.processes || !warmUp(paths[ZPB]) || !warmUp(paths[PLAIN])) {
            std::fprintf(stderr, "bench_zpb_processes: a subscriber never received anything\n");
            status = 1;
        } else {
            std::vector<Round> rounds[2];
            long lost[2] = {0, 0};
            for (int round = 0; round < ROUNDS; ++round) {
                for (int p = 0; p < 2; ++p) {
                    rounds[p].push_back(measureThroughput(paths[p], options.messages / ROUNDS, lost[p]));
                }
            }
            std::printf("%d subscribers over %d processes, one publisher; %ld samples\n", options.subscribers,
                        options.processes, options.messages);
            std::printf("%-24s %14s %16s %18s %8s\n", "path", "samples/s", "deliveries/s", "cpu us/delivery",
                        "lost");
            double perSecond[2];
            double processor[2];
            const char* names[2] = {"zpb", "PUB -> SUB threads"};
            for (int p = 0; p < 2; ++p) {
                std::sort(rounds[p].begin(), rounds[p].end(),
                          [](const Round& a, const Round& b) { return a.perSecond < b.perSecond; });
                perSecond[p] = rounds[p][rounds[p].size() / 2].perSecond;
                std::vector<double> cpu;
                for (const auto& r : rounds[p]) {
                    cpu.push_back(r.processorPerDelivery);
                }
                std::sort(cpu.begin(), cpu.end());
                processor[p] = cpu[cpu.size() / 2];
                std::printf("%-24s %14.0f %16.0f %18.2f %8ld\n", names[p], perSecond[p],
                            perSecond[p] * options.subscribers, processor[p] * 1e6, lost[p]);
            }
            std::printf("%-24s %13.2fx %16s %17.2fx\n", "ratio zpb / plain", perSecond[ZPB] / perSecond[PLAIN], "",
                        processor[ZPB] / processor[PLAIN]);
        }
        shared->stop.store(true);
        for (int p = 0; p < 2; ++p) {
            for (const pid_t pid : paths[p].processes) {
                int childStatus = 0;
                if (pid > 0) {
                    ::waitpid(pid, &childStatus, 0);
                }
            }
        }
        publisher->close();
    }
    bench::printLoad("after");
    return status;
}
