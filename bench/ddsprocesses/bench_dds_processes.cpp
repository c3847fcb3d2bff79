// One DDS writer feeding subscribers spread over processes of their own, over UDP: S DDS
// subscribers from QemFactory with an asynchronous callback that counts, spread over P processes,
// against S plain Fast DDS readers whose DataReaderListener takes each sample in
// on_data_available, spread the same way (the readers of one process on one participant, as the
// runtime's subscribers of one process are). Each path has a topic and a plain writer of its own
// on one participant of this process; every participant talks UDPv4 on loopback only, and the
// writers ask for the network rather than shared memory, so that every sample crosses UDP.
// Throughput of StartGuidingArgs with at most a window of samples in flight (a sample counts as
// arrived once every subscriber has it), and the processor time of all the processes, this one's
// included, per delivery (per sample and subscriber); the writing thread sleeps while it waits
// for the window, so that its time is the writing's. The two paths in alternating rounds (the
// median round). The subscribers' processes are this program, started again for each; their
// counts are in memory the processes share.
//
//   bench_dds_processes [--processes P] [--subscribers S] [--messages N] [--domain D]
//   (defaults 4, 64, 50000, a domain drawn from the process id)

#include <vornif/StartGuidingArgs.hpp>

#include "Vornif_DdsPubSubTypes.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <ProcessStats.hpp>
#include <WindowedBurst.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;
using Args = vornif::StartGuidingArgs;
using Sample = generated::dds_::vornif::StartGuidingArgs;
using SampleType = generated::dds_::vornif::StartGuidingArgsPubSubType;

constexpr int MAX_SUBSCRIBERS = 1024;

// What the processes share: each subscriber's count, per path, and each process's state.
struct Shared {
    std::atomic<long> received[2][MAX_SUBSCRIBERS];
    std::atomic<int> ready;
    std::atomic<bool> stop;
};

enum PathIndex { BINDING = 0, PLAIN = 1 };

const char* const TOPICS[2] = {"bench/processes/binding", "bench/processes/plain"};

struct Options {
    int processes = 4;
    int subscribers = 64;
    long messages = 50000;
    int domain = 0;
};

Shared* mapShared(int descriptor) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<Shared*>(memory);
}

// The subscriber's reader QoS, which the plain readers take too.
fdds::DataReaderQos subscriberQos() {
    fdds::DataReaderQos qos;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.history().depth = 1000;
    qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    return qos;
}

// A participant of the bench's own, with everything it holds deleted before it.
struct OwnParticipant {
    void operator()(fdds::DomainParticipant* participant) const {
        participant->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
};
using ParticipantPtr = std::unique_ptr<fdds::DomainParticipant, OwnParticipant>;

// The name under which the type is registered, which the runtime's subscribers register it under too.
std::string typeName() { return fdds::TypeSupport(new SampleType()).get_type_name(); }

// A participant on `domain` with the type registered; none where either fails.
ParticipantPtr makeParticipant(int domain) {
    ParticipantPtr participant(fdds::DomainParticipantFactory::get_instance()->create_participant(
        static_cast<uint32_t>(domain), fdds::PARTICIPANT_QOS_DEFAULT));
    fdds::TypeSupport type(new SampleType());
    if (participant && type.register_type(participant.get()) != fdds::RETCODE_OK) {
        participant.reset();
    }
    return participant;
}

// The plain counterpart of an asynchronous subscription: takes each sample, into a sample of its
// own, on the thread Fast DDS calls it on, and counts it.
class TakingListener : public fdds::DataReaderListener {
public:
    explicit TakingListener(std::atomic<long>& counter) : m_counter(counter) {}

    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&m_sample, &info) == fdds::RETCODE_OK) {
            if (info.valid_data) {
                m_counter.fetch_add(1, std::memory_order_release);
            }
        }
    }

private:
    std::atomic<long>& m_counter;
    Sample m_sample;
};

void awaitStop(const Shared& shared) {
    while (!shared.stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A subscribers' process of the binding's path: `count` subscribers, counting from `first`.
int runBindingChild(Shared& shared, int first, int count, int domain) {
    const dov::kiv::QemFactory factory;
    const std::string uri = "dds.ps://" + std::to_string(domain) + "/" + TOPICS[BINDING];
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Args>>> subscribers;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> subscriptions;
    for (int i = 0; i < count; ++i) {
        subscribers.push_back(factory.getSubscriber<Args>(uri, {}, {}));
        auto* counter = &shared.received[BINDING][first + i];
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Args>{},
            [counter](dov::kiv::ps::Subscriber<Args>&, const dov::kiv::ps::DataEvent<Args>&) {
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
    return 0;
}

// A subscribers' process of the plain path: `count` readers with listeners on one participant.
int runPlainChild(Shared& shared, int first, int count, int domain) {
    auto participant = makeParticipant(domain);
    fdds::Topic* topic = nullptr;
    fdds::Subscriber* ddsSubscriber = nullptr;
    if (!participant ||
        (topic = participant->create_topic(TOPICS[PLAIN], typeName(), fdds::TOPIC_QOS_DEFAULT)) ==
            nullptr ||
        (ddsSubscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)) == nullptr) {
        std::fprintf(stderr, "bench_dds_processes: no plain participant\n");
        return 1;
    }
    std::vector<std::unique_ptr<TakingListener>> listeners;
    for (int i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<TakingListener>(shared.received[PLAIN][first + i]));
        if (ddsSubscriber->create_datareader(topic, subscriberQos(), listeners.back().get(),
                                             fdds::StatusMask::data_available()) == nullptr) {
            std::fprintf(stderr, "bench_dds_processes: no plain reader\n");
            return 1;
        }
    }
    shared.ready.fetch_add(1);
    awaitStop(shared);
    // The readers go before the listeners they call.
    participant.reset();
    return 0;
}

// One way of receiving, fed by a writer of its own, and what its subscribers have received.
struct Path : bench::Arrivals {
    fdds::DataWriter* writer = nullptr;
    std::vector<pid_t> processes;

    void send() const {
        static const Sample sample;
        writer->write(&sample);
    }

    // The processor time of this process and of the path's subscribers' processes.
    double processorSeconds() const {
        double seconds = bench::processorSeconds(::getpid());
        for (const pid_t pid : processes) {
            seconds += bench::processorSeconds(pid);
        }
        return seconds;
    }
};

// Below what the readers' sockets buffer: the readers are best-effort, as the subscriber's are,
// and a sample that overflows a socket never comes.
constexpr long WINDOW = 50;
constexpr int ROUNDS = 7;

struct Round {
    double perSecond = 0;
    double processorPerDelivery = 0;
};

Round measureThroughput(const Path& path, long messages, long& lost) {
    const long totalBefore = path.total();
    const double processorBefore = path.processorSeconds();
    const auto burst = bench::windowedBurst([&path] { return path.count(); }, [&path] { path.send(); }, messages,
                                            WINDOW, std::chrono::milliseconds(1000), std::chrono::microseconds(20));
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

// Until both sides of every match are made the readers drop what comes: sends until every
// subscriber has had a sample.
bool warmUp(Path& path) {
    const bool arrived = bench::warmUp([&path] { return path.count(); }, [&path] { path.send(); },
                                       std::chrono::seconds(30), std::chrono::milliseconds(300));
    path.level();
    return arrived;
}

// Starts this program again as a subscribers' process of path `kind`.
pid_t startChild(const char* kind, int descriptor, int first, int count, int domain) {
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
                                        std::to_string(domain)};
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
    // 1..232, as the tests' domains; domain 0, the default of other programs, is left alone.
    options.domain = 1 + static_cast<int>(::getpid() % 232);
    const auto usage = [argv] {
        std::fprintf(stderr, "usage: %s [--processes P] [--subscribers S] [--messages N] [--domain D]\n", argv[0]);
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
        } else if (std::strcmp(argv[i], "--domain") == 0 && value <= 232) {
            options.domain = static_cast<int>(value);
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
    // Every participant of every process, the runtime's too: UDPv4 on loopback, discovered by
    // unicast, which the tests' network namespace (loopback alone, no multicast) carries.
    dov::kiv::testing::useLoopbackTransport();
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
        Shared* shared = mapShared(std::atoi(argv[3]));
        if (shared == nullptr) {
            return 1;
        }
        const int first = std::atoi(argv[4]);
        const int count = std::atoi(argv[5]);
        const int domain = std::atoi(argv[6]);
        return std::strcmp(argv[2], "binding") == 0 ? runBindingChild(*shared, first, count, domain)
                                                     : runPlainChild(*shared, first, count, domain);
    }
    const Options options = parse(argc, argv);
    bench::printLoad("before");
    const int descriptor = ::memfd_create("bench_dds_processes", 0);
    if (descriptor < 0 || ::ftruncate(descriptor, sizeof(Shared)) != 0) {
        std::perror("bench_dds_processes: shared memory");
        return 1;
    }
    Shared* shared = mapShared(descriptor);
    if (shared == nullptr) {
        std::perror("bench_dds_processes: shared memory");
        return 1;
    }
    int status = 0;
    {
        // The writers' participant comes first: the subscribers' processes announce themselves
        // to the first participants of the domain on loopback, this one among them.
        auto participant = makeParticipant(options.domain);
        fdds::Publisher* publisher =
            participant ? participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT) : nullptr;
        if (publisher == nullptr) {
            std::fprintf(stderr, "bench_dds_processes: no writing participant\n");
            return 1;
        }
        fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
        writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        // Two participants on one host could also meet through Fast DDS's shared-memory data
        // sharing; the writers ask for the network.
        writerQos.data_sharing().off();
        Path paths[2];
        for (int p = 0; p < 2; ++p) {
            fdds::Topic* topic = participant->create_topic(TOPICS[p], typeName(), fdds::TOPIC_QOS_DEFAULT);
            paths[p].writer = topic != nullptr ? publisher->create_datawriter(topic, writerQos) : nullptr;
            if (paths[p].writer == nullptr) {
                std::fprintf(stderr, "bench_dds_processes: no writer\n");
                return 1;
            }
            for (int i = 0; i < options.subscribers; ++i) {
                paths[p].received.push_back(&shared->received[p][i]);
            }
        }
        for (int p = 0; p < options.processes; ++p) {
            const int first = options.subscribers * p / options.processes;
            const int count = options.subscribers * (p + 1) / options.processes - first;
            paths[BINDING].processes.push_back(startChild("binding", descriptor, first, count, options.domain));
            paths[PLAIN].processes.push_back(startChild("plain", descriptor, first, count, options.domain));
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (shared->ready.load() < 2 * options.processes && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (shared->ready.load() < 2 * options.processes || !warmUp(paths[BINDING]) || !warmUp(paths[PLAIN])) {
            std::fprintf(stderr, "bench_dds_processes: a subscriber never received anything\n");
            status = 1;
        } else {
            std::vector<Round> rounds[2];
            long lost[2] = {0, 0};
            for (int round = 0; round < ROUNDS; ++round) {
                for (int p = 0; p < 2; ++p) {
                    rounds[p].push_back(measureThroughput(paths[p], options.messages / ROUNDS, lost[p]));
                }
            }
            std::printf("%d subscribers over %d processes, one writer each way over UDP; %ld samples\n",
                        options.subscribers, options.processes, options.messages);
            std::printf("%-24s %14s %16s %18s %8s\n", "path", "samples/s", "deliveries/s", "cpu us/delivery",
                        "lost");
            double perSecond[2];
            double processor[2];
            const char* names[2] = {"callbacks", "plain listeners"};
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
            std::printf("%-24s %13.2fx %16s %17.2fx\n", "ratio callbacks / plain", perSecond[BINDING] / perSecond[PLAIN],
                        "", processor[BINDING] / processor[PLAIN]);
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
    }
    bench::printLoad("after");
    return status;
}
