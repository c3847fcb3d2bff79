// Publishing cost of the DDS binding against plain Fast DDS.
//
// For a small topic type and the largest bounded one, measures publish-to-receive latency (one
// sample in flight at a time; p50 and p99) and throughput (samples per second with at most a
// window of samples in flight), once through QemFactory, the binding's publisher and its data
// entity, and once with a plain data writer of the same generated type with the writer QoS the
// binding gives its writers (history KEEP_ALL of depth 1000, dynamically reserved memory). Both
// are read by the same kind of plain reader, so the difference is the publishing side. The two
// paths are measured in alternating rounds, so that the ratios hold on a loaded machine.
//
// Usage: bench_dds [--messages N] [--pings M] [--domain D]

#include <ddsimpl/vornif/StartGuidingArgs.hpp>
#include <ddsimpl/vornif/VornNetworkPerformanceTel.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/Locator.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.hpp>
#include <fastdds/utils/IPLocator.hpp>

#include <LoadLine.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

struct Options {
    long messages = 20000;
    long pings = 1000;
    uint32_t domain = 77;
};

struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

// Participants made from now on talk UDPv4 on loopback alone, and samples between two
// participants of this process go through the network and the CDR code.
void useLoopbackOnly() {
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    eprosima::fastdds::LibrarySettings settings;
    settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
    factory->set_library_settings(settings);
    fdds::DomainParticipantQos qos = factory->get_default_participant_qos();
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interface_allowlist.emplace_back("127.0.0.1");
    qos.transport().user_transports = {udp};
    eprosima::fastdds::rtps::Locator_t peer;
    peer.kind = LOCATOR_KIND_UDPv4;
    eprosima::fastdds::rtps::IPLocator::setIPv4(peer, 127, 0, 0, 1);
    qos.wire_protocol().builtin.initialPeersList.clear();
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    factory->set_default_participant_qos(qos);
}

// Counts what a reader takes and when the last sample arrived.
class Counter : public fdds::DataReaderListener {
public:
    // Takes every sample the reader holds; how many were valid.
    template <typename Sample>
    static std::function<long(fdds::DataReader*)> taker() {
        return [](fdds::DataReader* reader) {
            Sample sample;
            fdds::SampleInfo info;
            long taken = 0;
            while (reader->take_next_sample(&sample, &info) == fdds::RETCODE_OK) {
                taken += info.valid_data ? 1 : 0;
            }
            return taken;
        };
    }

    explicit Counter(std::function<long(fdds::DataReader*)> take) : m_take(std::move(take)) {}

    void on_data_available(fdds::DataReader* reader) override {
        const long taken = m_take(reader);
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received += taken;
            m_last = now;
        }
        m_changed.notify_all();
    }

    // Waits until `count` samples have arrived in all; the time of the last, or nothing.
    bool waitFor(long count, Clock::time_point& at, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_received >= count; })) {
            return false;
        }
        at = m_last;
        return true;
    }

    long received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    std::function<long(fdds::DataReader*)> m_take;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    long m_received = 0;
    Clock::time_point m_last;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// One path: something that publishes one sample, and the reader that counts them.
struct Path {
    std::function<void()> publish;
    Counter* counter;
    long sent = 0;

    void latency(long pings, std::vector<double>& out) {
        for (long i = 0; i < pings; ++i) {
            const auto start = Clock::now();
            publish();
            ++sent;
            Clock::time_point at;
            if (!counter->waitFor(sent, at)) {
                std::fprintf(stderr, "a sample did not arrive\n");
                std::exit(1);
            }
            out.push_back(std::chrono::duration<double, std::micro>(at - start).count());
        }
    }

    double throughput(long messages, long window) {
        const long base = sent;
        const auto start = Clock::now();
        for (long i = 0; i < messages; ++i) {
            while (sent - counter->received() >= window) {
                std::this_thread::yield();
            }
            publish();
            ++sent;
        }
        Clock::time_point at;
        if (!counter->waitFor(sent, at)) {
            std::fprintf(stderr, "samples did not arrive\n");
            std::exit(1);
        }
        return static_cast<double>(sent - base) / std::chrono::duration<double>(at - start).count();
    }
};

template <typename Interface, typename Entity>
void measure(const Options& options, const char* name, fdds::DomainParticipant& readers,
             fdds::DomainParticipant& writers, const typename Entity::DdsType& sample) {
    using Sample = typename Entity::DdsType;
    using PubSub = typename Entity::DdsPubSubType;
    const std::string bindingTopic = std::string("bench/binding/") + name;
    const std::string rawTopic = std::string("bench/raw/") + name;

    fdds::TypeSupport type(new PubSub());
    type.register_type(&readers);
    type.register_type(&writers);
    fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
    readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    readerQos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    auto* subscriber = readers.create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    Counter bindingCounter(Counter::taker<Sample>());
    Counter rawCounter(Counter::taker<Sample>());
    auto* bindingReader = subscriber->create_datareader(
        readers.create_topic(bindingTopic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT), readerQos, &bindingCounter);
    auto* rawReader = subscriber->create_datareader(
        readers.create_topic(rawTopic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT), readerQos, &rawCounter);

    // The binding's path.
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<Interface>(
        "dds.ps://" + std::to_string(options.domain) + "/" + bindingTopic, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto entity = publisher->createDataEntity();
    dynamic_cast<Entity&>(*entity) = sample;
    Path binding{[&] { publisher->publish(*entity, std::chrono::milliseconds(0)); }, &bindingCounter};

    // The plain writer, with the binding's writer QoS.
    fdds::DataWriterQos writerQos;
    writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    writerQos.history().depth = 1000;
    writerQos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    auto* rawWriter = writers.create_publisher(fdds::PUBLISHER_QOS_DEFAULT)
                          ->create_datawriter(writers.create_topic(rawTopic, type.get_type_name(),
                                                                   fdds::TOPIC_QOS_DEFAULT),
                                              writerQos);
    Path raw{[&] { rawWriter->write(&sample); }, &rawCounter};

    for (auto* reader : {bindingReader, rawReader}) {
        fdds::SubscriptionMatchedStatus status;
        for (int i = 0; i < 1000 && (reader->get_subscription_matched_status(status), status.current_count == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Both writers see their reader too before anything counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> warmUp;
    binding.latency(50, warmUp);
    raw.latency(50, warmUp);

    constexpr int rounds = 7;
    std::vector<double> bindingLatencies, rawLatencies, bindingRates, rawRates;
    for (int round = 0; round < rounds; ++round) {
        binding.latency(options.pings / rounds, bindingLatencies);
        raw.latency(options.pings / rounds, rawLatencies);
        bindingRates.push_back(binding.throughput(options.messages / rounds, 100));
        rawRates.push_back(raw.throughput(options.messages / rounds, 100));
    }
    Result b{percentile(bindingRates, 0.5), percentile(bindingLatencies, 0.5), percentile(bindingLatencies, 0.99)};
    Result r{percentile(rawRates, 0.5), percentile(rawLatencies, 0.5), percentile(rawLatencies, 0.99)};
    std::printf("%-26s %-8s %10.0f %10.1f %10.1f\n", name, "binding", b.perSecond, b.p50us, b.p99us);
    std::printf("%-26s %-8s %10.0f %10.1f %10.1f\n", name, "raw", r.perSecond, r.p50us, r.p99us);
    std::printf("%-26s %-8s %9.2fx %9.2fx %9.2fx\n", name, "ratio", b.perSecond / r.perSecond, b.p50us / r.p50us,
                b.p99us / r.p99us);

    publisher->close();
    writers.delete_contained_entities();
    readers.delete_contained_entities();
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
        if (flag == "--messages") {
            options.messages = std::atol(argv[i + 1]);
        } else if (flag == "--pings") {
            options.pings = std::atol(argv[i + 1]);
        } else if (flag == "--domain") {
            options.domain = static_cast<uint32_t>(std::atol(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: bench_dds [--messages N] [--pings M] [--domain D]\n");
            return 2;
        }
    }
    bench::printLoad("before");
    useLoopbackOnly();
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    auto* readers = factory->create_participant(options.domain, fdds::PARTICIPANT_QOS_DEFAULT);
    auto* writers = factory->create_participant(options.domain, fdds::PARTICIPANT_QOS_DEFAULT);
    if (readers == nullptr || writers == nullptr) {
        std::fprintf(stderr, "no participant\n");
        return 1;
    }
    std::printf("%-26s %-8s %10s %10s %10s\n", "type", "path", "samples/s", "p50 us", "p99 us");

    generated::dds_::vornif::StartGuidingArgs guiding;
    guiding.force = true;
    measure<vornif::StartGuidingArgs, generated::ddsimpl::vornif::StartGuidingArgs>(options, "StartGuidingArgs",
                                                                                    *readers, *writers, guiding);
    generated::dds_::vornif::VornNetworkPerformanceTel network;
    network.quality = true;
    network.wx_sim_input_stream.valid_packets = 42;
    measure<vornif::VornNetworkPerformanceTel, generated::ddsimpl::vornif::VornNetworkPerformanceTel>(
        options, "VornNetworkPerformanceTel", *readers, *writers, network);

    factory->delete_participant(writers);
    factory->delete_participant(readers);
    bench::printLoad("after");
    return 0;
}
