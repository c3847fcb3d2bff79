// Publish -> read latency (p50, p99) and throughput of the DDS subscriber, obtained through
// QemFactory, against a plain Fast DDS DataReader with the subscriber's QoS (KEEP_ALL, depth
// 1000, DYNAMIC_REUSABLE memory) taking loans and copying each sample out, as the subscriber
// does. One plain writer on the same participant feeds both, one reader at a time, in
// alternating rounds; the ratios compare the subscriber to the plain reader.
//
//   bench_dds_subscribe [--messages N] [--pings M] [--rounds R]

#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornNetworkPerformanceTel.hpp>

#include "Vornif_DdsPubSubTypes.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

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

struct Figures {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
};

// Takes whatever waits and answers how many samples it was.
using Drain = std::function<std::size_t()>;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename Sample>
Figures measure(fdds::DataWriter& writer, const Sample& sample, const Drain& drain, const Options& options) {
    Figures figures;
    std::vector<double> latencies;
    for (std::size_t i = 0; i < options.pings; ++i) {
        const auto start = Clock::now();
        writer.write(&sample);
        while (drain() == 0) {
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    figures.p50us = percentile(latencies, 0.5);
    figures.p99us = percentile(latencies, 0.99);

    // Bursts well below the reader's history, so that nothing is refused and both paths read
    // every sample.
    constexpr std::size_t burst = 200;
    const auto start = Clock::now();
    std::size_t read = 0;
    for (std::size_t sent = 0; sent < options.messages; sent += burst) {
        for (std::size_t i = 0; i < burst; ++i) {
            writer.write(&sample);
        }
        while (read < sent + burst) {
            read += drain();
        }
    }
    figures.perSecond = static_cast<double>(read) / std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

bool matched(fdds::DataWriter& writer, int32_t count) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    fdds::PublicationMatchedStatus status;
    do {
        writer.get_publication_matched_status(status);
        if (status.current_count == count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return false;
}

template <typename T, typename Sample>
void run(const std::string& name, const Sample& sample, dov::kiv::testing::TestDomain& domain,
         const Options& options) {
    const std::string uri = domain.uri("bench_" + name);
    dov::kiv::QemFactory factory;
    // The subscriber registers the type and makes the topic; the writer and the plain reader
    // use the same.
    auto keeper = factory.getSubscriber<T>(uri, {}, {});
    auto participant = domain.participant();
    auto* topic = dynamic_cast<fdds::Topic*>(participant->lookup_topicdescription("bench_" + name));
    auto* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
    writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    auto* writer = publisher->create_datawriter(topic, writerQos);
    keeper->close();
    keeper.reset();

    std::vector<Figures> binding;
    std::vector<Figures> plain;
    for (int round = 0; round < options.rounds; ++round) {
        {
            auto subscriber = factory.getSubscriber<T>(uri, {}, {});
            if (!matched(*writer, 1)) {
                std::fprintf(stderr, "subscriber did not match\n");
                std::exit(1);
            }
            binding.push_back(measure(*writer, sample, [&] { return subscriber->read(0).size(); }, options));
        }
        {
            auto* ddsSubscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
            fdds::DataReaderQos readerQos;
            readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
            readerQos.history().depth = 1000;
            readerQos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
            auto* reader = ddsSubscriber->create_datareader(topic, readerQos);
            if (!matched(*writer, 1)) {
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
                options));
            ddsSubscriber->delete_datareader(reader);
            participant->delete_subscriber(ddsSubscriber);
            matched(*writer, 0);
        }
    }
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);

    const auto median = [](std::vector<Figures> all, double Figures::*field) {
        std::vector<double> values;
        for (const auto& f : all) {
            values.push_back(f.*field);
        }
        return percentile(values, 0.5);
    };
    const double bp50 = median(binding, &Figures::p50us), pp50 = median(plain, &Figures::p50us);
    const double bp99 = median(binding, &Figures::p99us), pp99 = median(plain, &Figures::p99us);
    const double brate = median(binding, &Figures::perSecond), prate = median(plain, &Figures::perSecond);
    std::printf("%-26s %-10s p50 %8.1f us  p99 %8.1f us  %10.0f msg/s\n", name.c_str(), "subscriber", bp50, bp99, brate);
    std::printf("%-26s %-10s p50 %8.1f us  p99 %8.1f us  %10.0f msg/s\n", name.c_str(), "plain", pp50, pp99, prate);
    std::printf("%-26s %-10s p50 %8.2fx     p99 %8.2fx     %10.2fx\n\n", name.c_str(), "ratio", bp50 / pp50,
                bp99 / pp99, brate / prate);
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
    std::printf("latency: write to read, one sample at a time; throughput: %zu samples in bursts of 200\n\n",
                options.messages);
    generated::dds_::vornif::StartGuidingArgs small{};
    run<vornif::StartGuidingArgs>("StartGuidingArgs", small, domain, options);
    generated::dds_::vornif::VornNetworkPerformanceTel large{};
    run<vornif::VornNetworkPerformanceTel>("VornNetworkPerformanceTel", large, domain, options);
    return 0;
}
