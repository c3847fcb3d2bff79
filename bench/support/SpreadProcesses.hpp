#pragma once

// Subscribers spread over processes of their own, against a plain baseline spread the same way:
// what the processes benches share. The subscribers' processes are the bench's own program,
// started again with "--child"; each subscriber counts what it receives in memory the processes
// share. Both paths run in alternating rounds with at most a window of samples in flight, and
// each path's figures are its median round: samples per second, deliveries (per sample and
// subscriber) per second, and the processor time of all the processes, the publishing one's
// included, per delivery. The publishing thread sleeps while it waits for the window, so that
// its time is the publishing's. A bench keeps its transport's publishing and subscribing sides.

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <ProcessStats.hpp>
#include <WindowedBurst.hpp>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

constexpr int MAX_SPREAD_SUBSCRIBERS = 1024;

// What the processes share: each subscriber's count, per path, and each process's state.
struct SpreadShared {
    std::atomic<long> received[2][MAX_SPREAD_SUBSCRIBERS];
    std::atomic<int> ready;
    std::atomic<bool> stop;
};

// The two paths, as the shared counts index them.
enum SpreadPathIndex { MEASURED = 0, BASELINE = 1 };

inline SpreadShared* mapSpreadShared(int descriptor) {
    void* memory = ::mmap(nullptr, sizeof(SpreadShared), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<SpreadShared*>(memory);
}

// The shared memory, in a descriptor the subscribers' processes inherit; none where it fails,
// which says so under `program`'s name.
inline SpreadShared* createSpreadShared(const char* program, int& descriptor) {
    descriptor = ::memfd_create(program, 0);
    SpreadShared* shared = nullptr;
    if (descriptor >= 0 && ::ftruncate(descriptor, sizeof(SpreadShared)) == 0) {
        shared = mapSpreadShared(descriptor);
    }
    if (shared == nullptr) {
        std::perror((std::string(program) + ": shared memory").c_str());
    }
    return shared;
}

inline void awaitStop(const SpreadShared& shared) {
    while (!shared.stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A subscribers' process of the measured path: `count` of the runtime's subscribers to `uri` with
// an asynchronous callback that counts, counting from `first`, until the run stops.
template <typename Sample>
void runCountingSubscribers(SpreadShared& shared, const std::string& uri, int first, int count) {
    const dov::kiv::QemFactory factory;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> subscriptions;
    for (int i = 0; i < count; ++i) {
        subscribers.push_back(factory.getSubscriber<Sample>(uri, {}, {}));
        auto* counter = &shared.received[MEASURED][first + i];
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Sample>{},
            [counter](dov::kiv::ps::Subscriber<Sample>&, const dov::kiv::ps::DataEvent<Sample>&) {
                counter->fetch_add(1, std::memory_order_release);
            }));
    }
    shared.ready.fetch_add(1);
    awaitStop(shared);
    for (auto& subscription : subscriptions) {
        subscription->close();
    }
    for (auto& subscriber : subscribers) {
        subscriber->close();
    }
}

struct SpreadOptions {
    int processes = 4;
    int subscribers = 64;
    long messages = 100000;
    // Where the paths meet: a port, or a domain.
    int channel = 0;
};

// What the last option is called, what its value stands for in the usage line ("P", "D") and
// the largest it may be.
struct ChannelOption {
    const char* name;
    const char* value;
    long largest = LONG_MAX;
};

// The options after `defaults`; exits with the usage line on anything else.
inline SpreadOptions parseSpreadOptions(int argc, char** argv, SpreadOptions defaults, const ChannelOption& channel) {
    SpreadOptions options = defaults;
    const auto usage = [argv, &channel] {
        std::fprintf(stderr, "usage: %s [--processes P] [--subscribers S] [--messages N] [%s %s]\n", argv[0],
                     channel.name, channel.value);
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
        } else if (std::strcmp(argv[i], "--subscribers") == 0 && value <= MAX_SPREAD_SUBSCRIBERS) {
            options.subscribers = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--messages") == 0) {
            options.messages = value;
        } else if (std::strcmp(argv[i], channel.name) == 0 && value <= channel.largest) {
            options.channel = static_cast<int>(value);
        } else {
            usage();
        }
    }
    if (options.processes > options.subscribers) {
        usage();
    }
    return options;
}

// What a subscribers' process was started with: `count` subscribers of path `kind`, counting
// from `first`.
struct SpreadChild {
    SpreadShared* shared = nullptr;
    const char* kind = "";
    int first = 0;
    int count = 0;
    int channel = 0;
};

// True where this process is a subscribers' process; `child.shared` is then null where the
// shared memory could not be mapped.
inline bool spreadChild(int argc, char** argv, SpreadChild& child) {
    if (argc != 7 || std::strcmp(argv[1], "--child") != 0) {
        return false;
    }
    child.shared = mapSpreadShared(std::atoi(argv[3]));
    child.kind = argv[2];
    child.first = std::atoi(argv[4]);
    child.count = std::atoi(argv[5]);
    child.channel = std::atoi(argv[6]);
    return true;
}

// Starts this program again as a subscribers' process of path `kind`.
inline pid_t startSpreadChild(const char* kind, int descriptor, int first, int count, int channel) {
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
                                        std::to_string(channel)};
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

// One way of publishing and what its subscribers have received.
struct SpreadPath : Arrivals {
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

// What tells one bench's run from the other's.
struct SpreadRun {
    const char* program;
    // The `kind` each path's subscribers' processes are started as.
    const char* kinds[2];
    // Where each path's subscribers' processes meet its publishing side.
    int channels[2];
    // The samples in flight at the most.
    long window;
    // How long a path may take before every subscriber has had a sample.
    std::chrono::seconds warmUp;
    // What publishes, in the line above the table.
    const char* publishing;
    const char* names[2];
    const char* ratio;
};

constexpr int SPREAD_ROUNDS = 7;

struct SpreadRound {
    double perSecond = 0;
    double processorPerDelivery = 0;
};

inline SpreadRound measureSpreadRound(const SpreadPath& path, long messages, long window, long& lost) {
    const long totalBefore = path.total();
    const double processorBefore = path.processorSeconds();
    const auto burst = windowedBurst([&path] { return path.count(); }, path.send, messages, window,
                                     std::chrono::milliseconds(1000), std::chrono::microseconds(20));
    const long arrived = path.total() - totalBefore;
    const double processor = path.processorSeconds() - processorBefore;
    lost += burst.sent * path.subscribers() - arrived;
    SpreadRound round;
    round.perSecond =
        burst.seconds > 0 ? static_cast<double>(arrived) / static_cast<double>(path.subscribers()) / burst.seconds : 0;
    round.processorPerDelivery = arrived > 0 ? processor / static_cast<double>(arrived) : 0;
    return round;
}

// Until the subscriptions have reached the publishing side samples are lost: sends until every
// subscriber has had a sample, then counts from there.
inline bool warmUpSpread(SpreadPath& path, std::chrono::seconds giveUp) {
    const bool arrived = warmUp([&path] { return path.count(); }, path.send, giveUp, std::chrono::milliseconds(300));
    path.level();
    return arrived;
}

// Starts the subscribers' processes of both paths, measures and prints, then stops and reaps the
// processes. The publishing sides in `paths` are bound and ready to send. Returns the exit status.
inline int runSpread(const SpreadRun& run, const SpreadOptions& options, SpreadShared& shared, int descriptor,
                     SpreadPath (&paths)[2]) {
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < options.subscribers; ++i) {
            paths[p].received.push_back(&shared.received[p][i]);
        }
    }
    for (int p = 0; p < options.processes; ++p) {
        const int first = options.subscribers * p / options.processes;
        const int count = options.subscribers * (p + 1) / options.processes - first;
        for (int path = 0; path < 2; ++path) {
            paths[path].processes.push_back(
                startSpreadChild(run.kinds[path], descriptor, first, count, run.channels[path]));
        }
    }
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared.ready.load() < 2 * options.processes && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (shared.ready.load() < 2 * options.processes || !warmUpSpread(paths[MEASURED], run.warmUp) ||
        !warmUpSpread(paths[BASELINE], run.warmUp)) {
        std::fprintf(stderr, "%s: a subscriber never received anything\n", run.program);
        status = 1;
    } else {
        std::vector<SpreadRound> rounds[2];
        long lost[2] = {0, 0};
        for (int round = 0; round < SPREAD_ROUNDS; ++round) {
            for (int p = 0; p < 2; ++p) {
                rounds[p].push_back(
                    measureSpreadRound(paths[p], options.messages / SPREAD_ROUNDS, run.window, lost[p]));
            }
        }
        std::printf("%d subscribers over %d processes, %s; %ld samples\n", options.subscribers, options.processes,
                    run.publishing, options.messages);
        std::printf("%-24s %14s %16s %18s %8s\n", "path", "samples/s", "deliveries/s", "cpu us/delivery", "lost");
        double perSecond[2];
        double processor[2];
        for (int p = 0; p < 2; ++p) {
            std::sort(rounds[p].begin(), rounds[p].end(),
                      [](const SpreadRound& a, const SpreadRound& b) { return a.perSecond < b.perSecond; });
            perSecond[p] = rounds[p][rounds[p].size() / 2].perSecond;
            std::vector<double> cpu;
            for (const auto& r : rounds[p]) {
                cpu.push_back(r.processorPerDelivery);
            }
            std::sort(cpu.begin(), cpu.end());
            processor[p] = cpu[cpu.size() / 2];
            std::printf("%-24s %14.0f %16.0f %18.2f %8ld\n", run.names[p], perSecond[p],
                        perSecond[p] * options.subscribers, processor[p] * 1e6, lost[p]);
        }
        std::printf("%-24s %13.2fx %16s %17.2fx\n", run.ratio, perSecond[MEASURED] / perSecond[BASELINE], "",
                    processor[MEASURED] / processor[BASELINE]);
    }
    shared.stop.store(true);
    for (int p = 0; p < 2; ++p) {
        for (const pid_t pid : paths[p].processes) {
            int childStatus = 0;
            if (pid > 0) {
                ::waitpid(pid, &childStatus, 0);
            }
        }
    }
    return status;
}

} // namespace bench
