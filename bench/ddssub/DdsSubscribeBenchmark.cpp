// Publish -> read latency (p50, p99) and throughput of the DDS subscriber, obtained through
// QemFactory, against a plain Fast DDS DataReader with the subscriber's QoS (KEEP_ALL, depth
// 1000, DYNAMIC_REUSABLE memory) taking loans and copying each sample out, as the subscriber
// does. One plain writer feeds both, one reader at a time, in alternating rounds; the ratios
// compare the subscriber to the plain reader. Two settings, one after the other: in process,
// the writer on the readers' participant (the runtime's), so that Fast DDS hands samples over
// without a transport; over UDP, the writer on a participant of its own and intraprocess
// delivery off, so that every sample crosses UDPv4 on loopback (shared memory is off in both).
//
//   bench_dds_subscribe [--messages N] [--pings M] [--rounds R]

#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornNetworkPerformanceTel.hpp>

#include "Vornif_DdsPubSubTypes.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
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
    int rounds = 3;
};

constexpr std::size_t BURST_OVER_UDP = 50;

struct Figures {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    long lost = 0;
};

// Takes whatever waits and answers how many samples it was.
using Drain = std::function<std::size_t()>;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Drains until `read` reaches `target`; false when nothing has come for half a second (a
// best-effort reader over UDP may lose a sample).
bool drainTo(const Drain& drain, std::size_t& read, std::size_t target) {
    auto lastArrival = Clock::now();
    while (read < target) {
        const std::size_t taken = drain();
        if (taken > 0) {
            read += taken;
            lastArrival = Clock::now();
        } else if (Clock::now() - lastArrival > std::chrono::milliseconds(500)) {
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
    for (std::size_t i = 0; i < options.pings; ++i) {
        const auto start = Clock::now();
        writer.write(&sample);
        std::size_t read = 0;
        if (!drainTo(drain, read, 1)) {
            ++figures.lost;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    figures.p50us = percentile(latencies, 0.5);
    figures.p99us = percentile(latencies, 0.99);

    const auto start = Clock::now();
    std::size_t read = 0;
    std::size_t expected = 0;
    for (std::size_t sent = 0; sent < options.messages; sent += burst) {
        for (std::size_t i = 0; i < burst; ++i) {
            writer.write(&sample);
        }
        expected += burst;
        if (!drainTo(drain, read, expected)) {
            figures.lost += static_cast<long>(expected - read);
            expected = read;
        }
    }
    figures.perSecond = static_cast<double>(read) / std::chrono::duration<double>(Clock::now() - start).count();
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

    std::vector<Figures> binding;
    std::vector<Figures> plain;
    for (int round = 0; round < options.rounds; ++round) {
        {
            auto subscriber = factory.getSubscriber<T>(uri, {}, {});
            if (!matched(*writer, 1)) {
                std::fprintf(stderr, "subscriber did not match\n");
                std::exit(1);
            }
            binding.push_back(
                measure(*writer, sample, [&] { return subscriber->read(0).size(); }, options, burstOf(writing)));
        }
        matched(*writer, 0);
        {
            auto* ddsSubscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
            fdds::DataReaderQos readerQos;
            readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
            readerQos.history().depth = 1000;
            readerQos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
            auto* reader = ddsSubscriber->create_datareader(topic.get(), readerQos);
            if (!matched(*writer, 1) || !matched(*reader, 1)) {
                std::fprintf(stderr, "plain reader did not match\n");
                std::exit(1);
            }
            std::vector<std::shared_ptr<Sample>> copies;
            plain.push_back(measure(
                *writer, sample,
                [&] {
                    std::size_t count = 0;
                    for (;;) {
                        fdds::LoanableSequence<Sample> data;
                        fdds::SampleInfoSeq infos;
                        if (reader->take(data, infos) != fdds::RETCODE_OK) {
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
                },
                options, burstOf(writing)));
            ddsSubscriber->delete_datareader(reader);
            participant->delete_subscriber(ddsSubscriber);
            matched(*writer, 0);
        }
    }
    publisher->delete_datawriter(writer);
    writerParticipant->delete_publisher(publisher);

    const auto median = [](std::vector<Figures> all, double Figures::*field) {
        std::vector<double> values;
        for (const auto& f : all) {
            values.push_back(f.*field);
        }
        return percentile(values, 0.5);
    };
    const auto lost = [](const std::vector<Figures>& all) {
        long sum = 0;
        for (const auto& f : all) {
            sum += f.lost;
        }
        return sum;
    };
    const double bp50 = median(binding, &Figures::p50us), pp50 = median(plain, &Figures::p50us);
    const double bp99 = median(binding, &Figures::p99us), pp99 = median(plain, &Figures::p99us);
    const double brate = median(binding, &Figures::perSecond), prate = median(plain, &Figures::perSecond);
    std::printf("%-26s %-10s p50 %8.1f us  p99 %8.1f us  %10.0f msg/s  lost %ld\n", name.c_str(), "subscriber", bp50,
                bp99, brate, lost(binding));
    std::printf("%-26s %-10s p50 %8.1f us  p99 %8.1f us  %10.0f msg/s  lost %ld\n", name.c_str(), "plain", pp50,
                pp99, prate, lost(plain));
    std::printf("%-26s %-10s p50 %8.2fx     p99 %8.2fx     %10.2fx\n\n", name.c_str(), "ratio", bp50 / pp50,
                bp99 / pp99, brate / prate);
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
        } else if (flag == "--rounds") {
            options.rounds = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: %s [--messages N] [--pings M] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    dov::kiv::testing::TestDomain domain;
    std::printf("latency: write to read, one sample at a time; throughput: %zu samples in bursts of 200 (in "
                "process) or %zu (over UDP)\n\n",
                options.messages, BURST_OVER_UDP);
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
    return 0;
}
