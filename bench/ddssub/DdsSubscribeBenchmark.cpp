// Write -> receipt latency (p50, p99) and throughput of the DDS subscriber, obtained through
// QemFactory, in its three ways of receiving, each against what a plain Fast DDS reader with
// the subscriber's QoS (KEEP_ALL, depth 1000, DYNAMIC_REUSABLE memory) does instead:
//   - read(0) by the bench's thread, against a plain reader taking loans and copying each
//     sample out, as the subscriber does;
//   - an asynchronous callback (subscribeAsync with a DataEvent callback), and a notifier that
//     reads what it is told of with read(0), both against a plain DataReaderListener that takes
//     each sample in on_data_available, timed up to the callback.
// One plain writer feeds them, one reader at a time, in alternating rounds (the median round);
// the ratios compare each way of the subscriber to its plain counterpart. Two settings, one
// after the other: in process, the writer on the readers' participant (the runtime's), so that
// Fast DDS hands samples over without a transport; over UDP, the writer on a participant of its
// own and intraprocess delivery off, so that every sample crosses UDPv4 on loopback (shared
// memory is off in both).
//
// A third figure is the processor time of the whole process per sample in a sparse stream (one
// sample a millisecond, the bench's thread sleeping in between): what a way of receiving costs
// while it waits, where the others show what it costs under load.
//
//   bench_dds_subscribe [--messages N] [--pings M] [--sparse S] [--rounds R]

#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornNetworkPerformanceTel.hpp>

#include "Vornif_DdsPubSubTypes.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <LoadLine.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/core/LoanableSequence.hpp>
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

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <time.h>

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

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t messages = 20000;
    std::size_t pings = 2000;
    std::size_t sparse = 500;
    int rounds = 3;
};

constexpr std::size_t BURST_OVER_UDP = 50;

struct Figures {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    double cpuPerSampleUs = 0;
    long lost = 0;
};

// The processor time all threads of the process have used.
std::chrono::nanoseconds processCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Takes whatever waits and answers how many samples it was; for samples, sets `arrival` to the
// moment the last of them was received.
using Drain = std::function<std::size_t(Clock::time_point& arrival)>;

// What the callbacks of a path report to the bench's thread: how many samples have come, and
// when the last one did. The callbacks run on threads of the reader's (or the writer's).
class Arrivals {
public:
    void arrived(std::size_t count) {
        m_last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        m_count.fetch_add(count, std::memory_order_release);
    }

    // For the bench's thread only.
    Drain drain() {
        return [this](Clock::time_point& arrival) {
            const std::size_t now = m_count.load(std::memory_order_acquire);
            const std::size_t taken = now - m_seen;
            m_seen = now;
            if (taken > 0) {
                arrival = Clock::time_point(Clock::duration(m_last.load(std::memory_order_relaxed)));
            }
            return taken;
        };
    }

private:
    std::atomic<std::size_t> m_count{0};
    std::atomic<Clock::rep> m_last{0};
    std::size_t m_seen = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Drains until `read` reaches `target`; false when nothing has come for half a second (a
// best-effort reader over UDP may lose a sample). `arrival` is when the last sample came.
bool drainTo(const Drain& drain, std::size_t& read, std::size_t target, Clock::time_point& arrival) {
    auto lastSeen = Clock::now();
    while (read < target) {
        const std::size_t taken = drain(arrival);
        if (taken > 0) {
            read += taken;
            lastSeen = Clock::now();
        } else if (Clock::now() - lastSeen > std::chrono::milliseconds(500)) {
            return false;
        }
    }
    return true;
}

template <typename Sample>
Figures measure(fdds::DataWriter& writer, const Sample& sample, const Drain& drain, const Options& options,
                std::size_t burst) {
    Figures figures;
    std::vector<double> latencies;
    Clock::time_point arrival;
    for (std::size_t i = 0; i < options.pings; ++i) {
        const auto start = Clock::now();
        writer.write(&sample);
        std::size_t read = 0;
        if (!drainTo(drain, read, 1, arrival)) {
            ++figures.lost;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(arrival - start).count());
    }
    figures.p50us = percentile(latencies, 0.5);
    figures.p99us = percentile(latencies, 0.99);

    const auto start = Clock::now();
    arrival = start;
    std::size_t read = 0;
    std::size_t expected = 0;
    for (std::size_t sent = 0; sent < options.messages; sent += burst) {
        for (std::size_t i = 0; i < burst; ++i) {
            writer.write(&sample);
        }
        expected += burst;
        if (!drainTo(drain, read, expected, arrival)) {
            figures.lost += static_cast<long>(expected - read);
            expected = read;
        }
    }
    figures.perSecond = static_cast<double>(read) / std::chrono::duration<double>(arrival - start).count();

    // The sparse stream: one sample a millisecond, the bench's thread taking what came and
    // sleeping until the next write, so that the process's time is what the receiving costs.
    read = 0;
    const auto cpuBefore = processCpuTime();
    const auto sparseStart = Clock::now();
    for (std::size_t i = 0; i < options.sparse; ++i) {
        std::this_thread::sleep_until(sparseStart + std::chrono::milliseconds(i));
        read += drain(arrival);
        writer.write(&sample);
    }
    std::this_thread::sleep_until(sparseStart + std::chrono::milliseconds(options.sparse));
    if (!drainTo(drain, read, options.sparse, arrival)) {
        figures.lost += static_cast<long>(options.sparse - read);
    }
    figures.cpuPerSampleUs = std::chrono::duration<double, std::micro>(processCpuTime() - cpuBefore).count() /
                             static_cast<double>(std::max<std::size_t>(options.sparse, 1));
    return figures;
}

// Waits up to ten seconds until `currentCount` answers `count`.
template <typename CurrentCount>
bool reaches(const CurrentCount& currentCount, int32_t count) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    do {
        if (currentCount() == count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return false;
}

// Whether `count` readers have matched the writer: the writer's side of the match only.
bool matched(fdds::DataWriter& writer, int32_t count) {
    return reaches(
        [&] {
            fdds::PublicationMatchedStatus status;
            writer.get_publication_matched_status(status);
            return status.current_count;
        },
        count);
}

// Whether the reader has matched `count` writers: the reader's side, which over UDP may come
// well after the writer's, and until which the reader drops what the writer sends it.
bool matched(fdds::DataReader& reader, int32_t count) {
    return reaches(
        [&] {
            fdds::SubscriptionMatchedStatus status;
            reader.get_subscription_matched_status(status);
            return status.current_count;
        },
        count);
}

// Where the writer is: on the readers' participant, or on one of its own over UDP.
enum class Writing { IN_PROCESS, OVER_UDP };

// Samples written at once before the reader drains them: well below the reader's history, so
// that nothing is refused, and over UDP also below what the readers' sockets buffer, so that
// the best-effort readers of both paths get every sample.
std::size_t burstOf(Writing writing) { return writing == Writing::IN_PROCESS ? 200 : BURST_OVER_UDP; }

// A participant of the bench's own, with everything it holds deleted before it.
struct OwnParticipant {
    void operator()(fdds::DomainParticipant* participant) const {
        participant->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
};

// The plain counterpart of an asynchronous subscription: a listener that takes each sample, into
// a sample of its own, on the thread Fast DDS calls it on, and reports it.
template <typename Sample>
class TakingListener : public fdds::DataReaderListener {
public:
    explicit TakingListener(Arrivals& arrivals) : m_arrivals(arrivals) {}

    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&m_sample, &info) == fdds::RETCODE_OK) {
            if (info.valid_data) {
                m_arrivals.arrived(1);
            }
        }
    }

private:
    Arrivals& m_arrivals;
    Sample m_sample;
};

// How a path of the subscriber receives.
enum class Receiving { READ, CALLBACK, NOTIFIER };

// One round of the subscriber, made through QemFactory for the round and closed after it.
template <typename T, typename Sample>
Figures measureSubscriber(dov::kiv::QemFactory& factory, const std::string& uri, fdds::DataWriter& writer,
                          const Sample& sample, const Options& options, std::size_t burst, Receiving receiving) {
    Arrivals arrivals;
    auto subscriber = factory.getSubscriber<T>(uri, {}, {});
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    if (receiving == Receiving::CALLBACK) {
        subscription = subscriber->subscribeAsync(
            dov::kiv::ps::DataEventFilter<T>{},
            [&arrivals](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&) { arrivals.arrived(1); });
    } else if (receiving == Receiving::NOTIFIER) {
        subscription = subscriber->subscribeAsync(dov::kiv::ps::DataEventFilter<T>{},
                                                  [&arrivals](dov::kiv::ps::Subscriber<T>& notified) {
                                                      arrivals.arrived(notified.read(0).size());
                                                  });
    }
    if (!matched(writer, 1)) {
        std::fprintf(stderr, "subscriber did not match\n");
        std::exit(1);
    }
    const Drain drain = receiving == Receiving::READ ? Drain([&subscriber](Clock::time_point& arrival) {
        const std::size_t taken = subscriber->read(0).size();
        if (taken > 0) {
            arrival = Clock::now();
        }
        return taken;
    })
                                                     : arrivals.drain();
    const Figures figures = measure(writer, sample, drain, options, burst);
    if (subscription) {
        subscription->close();
    }
    subscriber->close();
    return figures;
}

// One round of a plain reader with the subscriber's QoS on the runtime's participant, made for
// the round and deleted after it: taken from by the bench's thread, or with `listener`, by it.
template <typename Sample>
Figures measurePlain(fdds::DomainParticipant& participant, fdds::Topic& topic, fdds::DataWriter& writer,
                     const Sample& sample, const Options& options, std::size_t burst,
                     TakingListener<Sample>* listener, const Drain& listened) {
    auto* ddsSubscriber = participant.create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataReaderQos readerQos;
    readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    readerQos.history().depth = 1000;
    readerQos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    auto* reader = listener != nullptr
                       ? ddsSubscriber->create_datareader(&topic, readerQos, listener, fdds::StatusMask::data_available())
                       : ddsSubscriber->create_datareader(&topic, readerQos);
    if (!matched(writer, 1) || !matched(*reader, 1)) {
        std::fprintf(stderr, "plain reader did not match\n");
        std::exit(1);
    }
    std::vector<std::shared_ptr<Sample>> copies;
    const Drain taking = [&](Clock::time_point& arrival) {
        std::size_t count = 0;
        for (;;) {
            fdds::LoanableSequence<Sample> data;
            fdds::SampleInfoSeq infos;
            if (reader->take(data, infos) != fdds::RETCODE_OK) {
                if (count > 0) {
                    arrival = Clock::now();
                }
                return count;
            }
            copies.clear();
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                if (infos[i].valid_data) {
                    copies.push_back(std::make_shared<Sample>(data[i]));
                }
            }
            count += data.length();
            reader->return_loan(data, infos);
        }
    };
    const Figures figures = measure(writer, sample, listener != nullptr ? listened : taking, options, burst);
    ddsSubscriber->delete_datareader(reader);
    participant.delete_subscriber(ddsSubscriber);
    return figures;
}

template <typename T, typename Sample, typename PubSubType>
void run(const std::string& name, const Sample& sample, dov::kiv::testing::TestDomain& domain,
         const Options& options, Writing writing) {
    const std::string topicName = "bench_" + name;
    const std::string uri = domain.uri(topicName);
    dov::kiv::QemFactory factory;
    // The subscriber registers the type and makes the topic on the runtime's participant. The
    // plain readers use the same topic, and the bench holds a share of it as every entity of
    // the runtime does, so that the topic stays until the bench's own readers and writer are
    // gone and is then deleted by the runtime that made it.
    auto keeper = factory.getSubscriber<T>(uri, {}, {});
    auto participant = domain.participant();
    const auto topic = dov::kiv::dds::detail::ps::acquireTopic(participant, topicName, [] { return nullptr; }).first;
    if (!topic) {
        std::fprintf(stderr, "the subscriber made no topic %s\n", topicName.c_str());
        std::exit(1);
    }
    keeper->close();
    keeper.reset();

    std::unique_ptr<fdds::DomainParticipant, OwnParticipant> writers;
    fdds::Topic* writerTopic = topic.get();
    fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
    writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    if (writing == Writing::OVER_UDP) {
        writers.reset(fdds::DomainParticipantFactory::get_instance()->create_participant(
            domain.id(), fdds::PARTICIPANT_QOS_DEFAULT));
        fdds::TypeSupport type(new PubSubType());
        if (!writers || type.register_type(writers.get()) != fdds::RETCODE_OK ||
            (writerTopic = writers->create_topic(topicName, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT)) ==
                nullptr) {
            std::fprintf(stderr, "no writing participant\n");
            std::exit(1);
        }
        // Samples between two participants on one host could also go through Fast DDS's
        // shared-memory data sharing; the writer asks for the network.
        writerQos.data_sharing().off();
    }
    auto* writerParticipant = writers ? writers.get() : participant.get();
    auto* publisher = writerParticipant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    auto* writer = publisher->create_datawriter(writerTopic, writerQos);

    // A writer on a participant of its own may match a reader before the reader's participant
    // has learnt of the writer: a sample written then reaches a reader that has not matched the
    // writer and drops it, and a best-effort reader never gets it again. A reader made on a
    // participant that already knows the writer matches it as it is made; so a probe reader
    // first waits until both sides have matched, since the subscriber of the rounds shows no
    // reader whose side the bench could wait for.
    {
        auto* probes = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        auto* probe = probes->create_datareader(topic.get(), fdds::DATAREADER_QOS_DEFAULT);
        if (!matched(*writer, 1) || !matched(*probe, 1)) {
            std::fprintf(stderr, "the writer and a probe reader did not match\n");
            std::exit(1);
        }
        probes->delete_datareader(probe);
        participant->delete_subscriber(probes);
        matched(*writer, 0);
    }

    const std::size_t burst = burstOf(writing);
    const auto subscriberPath = [&](Receiving receiving) {
        return [&, receiving] {
            return measureSubscriber<T>(factory, uri, *writer, sample, options, burst, receiving);
        };
    };
    const auto plainPath = [&](bool listening) {
        return [&, listening] {
            Arrivals arrivals;
            TakingListener<Sample> listener(arrivals);
            return measurePlain(*participant, *topic, *writer, sample, options, burst,
                                listening ? &listener : nullptr, arrivals.drain());
        };
    };
    // Each way against its plain counterpart, in the order printed.
    const std::vector<std::pair<const char*, std::function<Figures()>>> paths = {
        {"read(0)", subscriberPath(Receiving::READ)},
        {"plain take", plainPath(false)},
        {"callback", subscriberPath(Receiving::CALLBACK)},
        {"notifier", subscriberPath(Receiving::NOTIFIER)},
        {"plain listener", plainPath(true)},
    };
    std::vector<std::vector<Figures>> rounds(paths.size());
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            rounds[p].push_back(paths[p].second());
            matched(*writer, 0);
        }
    }
    publisher->delete_datawriter(writer);
    writerParticipant->delete_publisher(publisher);

    std::vector<Figures> results;
    for (const auto& all : rounds) {
        const auto median = [&all](double Figures::*field) {
            std::vector<double> values;
            for (const auto& f : all) {
                values.push_back(f.*field);
            }
            return percentile(values, 0.5);
        };
        Figures result{median(&Figures::p50us), median(&Figures::p99us), median(&Figures::perSecond),
                       median(&Figures::cpuPerSampleUs), 0};
        for (const auto& f : all) {
            result.lost += f.lost;
        }
        results.push_back(result);
    }
    const auto print = [&name](const char* label, const Figures& f) {
        std::printf("%-26s %-17s p50 %8.1f us  p99 %8.1f us  %10.0f msg/s  sparse %6.1f us cpu/msg  lost %ld\n",
                    name.c_str(), label, f.p50us, f.p99us, f.perSecond, f.cpuPerSampleUs, f.lost);
    };
    const auto ratio = [&name](const char* label, const Figures& way, const Figures& plain) {
        std::printf("%-26s %-17s p50 %8.2fx     p99 %8.2fx     %10.2fx        sparse %6.2fx\n", name.c_str(), label,
                    way.p50us / plain.p50us, way.p99us / plain.p99us, way.perSecond / plain.perSecond,
                    way.cpuPerSampleUs / plain.cpuPerSampleUs);
    };
    for (std::size_t p = 0; p < paths.size(); ++p) {
        print(paths[p].first, results[p]);
    }
    ratio("read(0)/take", results[0], results[1]);
    ratio("callback/listener", results[2], results[4]);
    ratio("notifier/listener", results[3], results[4]);
    std::printf("\n");
}

void runAll(dov::kiv::testing::TestDomain& domain, const Options& options, Writing writing) {
    run<vornif::StartGuidingArgs, generated::dds_::vornif::StartGuidingArgs,
        generated::dds_::vornif::StartGuidingArgsPubSubType>("StartGuidingArgs", {}, domain, options, writing);
    run<vornif::VornNetworkPerformanceTel, generated::dds_::vornif::VornNetworkPerformanceTel,
        generated::dds_::vornif::VornNetworkPerformanceTelPubSubType>("VornNetworkPerformanceTel", {}, domain,
                                                                      options, writing);
}

} // namespace

int main(int argc, char** argv) {
    // The runtime logs through log4cplus: warnings and errors go to the console.
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const auto value = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--messages") {
            options.messages = value;
        } else if (flag == "--pings") {
            options.pings = value;
        } else if (flag == "--sparse") {
            options.sparse = value;
        } else if (flag == "--rounds") {
            options.rounds = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: %s [--messages N] [--pings M] [--sparse S] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    bench::printLoad("before");
    dov::kiv::testing::TestDomain domain;
    std::printf("latency: write to receipt (the take of the bench's thread, or the callback), one sample at a "
                "time; throughput: %zu samples in bursts of 200 (in "
                "process) or %zu (over UDP); sparse: the process's processor time per sample of %zu written one "
                "a millisecond\n\n",
                options.messages, BURST_OVER_UDP, options.sparse);
    std::printf("in process: writer and readers on one participant\n\n");
    runAll(domain, options, Writing::IN_PROCESS);

    // Intraprocess delivery can only be turned off while no participant exists: the first
    // setting's participants have all been deleted by now.
    eprosima::fastdds::LibrarySettings settings;
    settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
    if (fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings) != fdds::RETCODE_OK) {
        std::fprintf(stderr, "intraprocess delivery could not be turned off: a participant is left\n");
        return 1;
    }
    std::printf("over UDP: writer on a participant of its own, intraprocess delivery off\n\n");
    runAll(domain, options, Writing::OVER_UDP);
    bench::printLoad("after");
    return 0;
}
