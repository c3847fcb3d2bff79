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

#include <dov/kiv/testing/TestDomain.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <SpreadProcesses.hpp>
#include <SubscriberReaderQos.hpp>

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

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using Args = vornif::StartGuidingArgs;
using Sample = generated::dds_::vornif::StartGuidingArgs;
using SampleType = generated::dds_::vornif::StartGuidingArgsPubSubType;
using bench::SpreadShared;

enum PathIndex { BINDING = bench::MEASURED, PLAIN = bench::BASELINE };

const char* const TOPICS[2] = {"bench/processes/binding", "bench/processes/plain"};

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

// A subscribers' process of the plain path: `count` readers with listeners on one participant.
int runPlainChild(SpreadShared& shared, int first, int count, int domain) {
    auto participant = makeParticipant(domain);
    fdds::Topic* topic = nullptr;
    fdds::Subscriber* ddsSubscriber = nullptr;
    if (!participant ||
        (topic = participant->create_topic(TOPICS[PLAIN], typeName(), fdds::TOPIC_QOS_DEFAULT)) == nullptr ||
        (ddsSubscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)) == nullptr) {
        std::fprintf(stderr, "bench_dds_processes: no plain participant\n");
        return 1;
    }
    std::vector<std::unique_ptr<TakingListener>> listeners;
    for (int i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<TakingListener>(shared.received[PLAIN][first + i]));
        if (ddsSubscriber->create_datareader(topic, bench::subscriberQos(), listeners.back().get(),
                                             fdds::StatusMask::data_available()) == nullptr) {
            std::fprintf(stderr, "bench_dds_processes: no plain reader\n");
            return 1;
        }
    }
    shared.ready.fetch_add(1);
    bench::awaitStop(shared);
    // The readers go before the listeners they call.
    participant.reset();
    return 0;
}

// Below what the readers' sockets buffer: the readers are best-effort, as the subscriber's are,
// and a sample that overflows a socket never comes.
constexpr long WINDOW = 50;

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    // Every participant of every process, the runtime's too: UDPv4 on loopback, discovered by
    // unicast, which the tests' network namespace (loopback alone, no multicast) carries.
    dov::kiv::testing::useLoopbackTransport();
    bench::SpreadChild child;
    if (bench::spreadChild(argc, argv, child)) {
        if (child.shared == nullptr) {
            return 1;
        }
        if (std::strcmp(child.kind, "binding") == 0) {
            bench::runCountingSubscribers<Args>(
                *child.shared, "dds.ps://" + std::to_string(child.channel) + "/" + TOPICS[BINDING], child.first,
                child.count);
            return 0;
        }
        return runPlainChild(*child.shared, child.first, child.count, child.channel);
    }
    bench::SpreadOptions defaults;
    defaults.messages = 50000;
    // 1..232, as the tests' domains; domain 0, the default of other programs, is left alone.
    defaults.channel = 1 + static_cast<int>(::getpid() % 232);
    const bench::SpreadOptions options = bench::parseSpreadOptions(argc, argv, defaults, {"--domain", "D", 232});
    bench::printLoad("before");
    int descriptor = -1;
    SpreadShared* shared = bench::createSpreadShared("bench_dds_processes", descriptor);
    if (shared == nullptr) {
        return 1;
    }
    int status = 0;
    {
        // The writers' participant comes first: the subscribers' processes announce themselves
        // to the first participants of the domain on loopback, this one among them.
        auto participant = makeParticipant(options.channel);
        fdds::Publisher* publisher = participant ? participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT) : nullptr;
        if (publisher == nullptr) {
            std::fprintf(stderr, "bench_dds_processes: no writing participant\n");
            return 1;
        }
        fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
        writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        // Two participants on one host could also meet through Fast DDS's shared-memory data
        // sharing; the writers ask for the network.
        writerQos.data_sharing().off();
        bench::SpreadPath paths[2];
        for (int p = 0; p < 2; ++p) {
            fdds::Topic* topic = participant->create_topic(TOPICS[p], typeName(), fdds::TOPIC_QOS_DEFAULT);
            fdds::DataWriter* writer = topic != nullptr ? publisher->create_datawriter(topic, writerQos) : nullptr;
            if (writer == nullptr) {
                std::fprintf(stderr, "bench_dds_processes: no writer\n");
                return 1;
            }
            paths[p].send = [writer] {
                static const Sample sample;
                writer->write(&sample);
            };
        }
        const bench::SpreadRun run{"bench_dds_processes",
                                   {"binding", "plain"},
                                   {options.channel, options.channel},
                                   WINDOW,
                                   std::chrono::seconds(30),
                                   "one writer each way over UDP",
                                   {"callbacks", "plain listeners"},
                                   "ratio callbacks / plain"};
        status = bench::runSpread(run, options, *shared, descriptor, paths);
    }
    bench::printLoad("after");
    return status;
}
