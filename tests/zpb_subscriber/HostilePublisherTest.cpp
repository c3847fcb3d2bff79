// Both subscriber kinds against a publisher written with raw ZeroMQ, which sends what no zpb
// publisher would: a frame over the subscriber's bound, messages with a frame too many or too
// many bytes, and floods of faulty messages that differ in every byte a log record could quote.

#include "LoopbackFixture.hpp"

#include <LogRecords.hpp>

#include <vornif/BlockArgs.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zmq.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zpbsubscribertest {
namespace {

using dov::kiv::testing::LogCapture;
using vorn_test::recordsAtLeast;
using Frames = std::vector<std::string>;

constexpr const char* TOPIC = "/hostile/block";
constexpr const char* BOUND = "4096";

// A publisher that binds a PUB socket and sends the frames it is given.
class RawPublisher {
public:
    explicit RawPublisher(int port) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:" + std::to_string(port));
    }

    void send(const Frames& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            m_socket.send(zmq::buffer(frames[i]), i + 1 == frames.size() ? zmq::send_flags::none : zmq::send_flags::sndmore);
        }
    }

    static std::string topicFrame() {
        return dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC));
    }

    static std::string header(uint32_t typeHash = dov::kiv::zpb::detail::ps::ZpbTypeHash<vornif::BlockArgs>::value,
                              const std::string& traceContext = {}) {
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_type_hash(typeHash);
        header.set_source_timestamp(0);
        if (!traceContext.empty()) {
            header.set_trace_context(traceContext);
        }
        return header.SerializePartialAsString();
    }

    static std::string payload(const std::string& blockName) {
        generated::zpb::vornif::BlockArgs block;
        block.set_blockname(blockName);
        return block.SerializePartialAsString();
    }

    // A sample as a zpb publisher sends it.
    static Frames sample(const std::string& blockName) { return {topicFrame(), header(), payload(blockName)}; }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket{m_context, zmq::socket_type::pub};
};

// One subscriber of either kind; names() gives the block names it has received so far (the
// most-recent-value subscriber: the latest one).
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual std::vector<std::string> names() = 0;

    bool received(const std::string& name) {
        const auto all = names();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
};

class QueuedReceiver : public Receiver {
public:
    explicit QueuedReceiver(std::unique_ptr<dov::kiv::ps::Subscriber<vornif::BlockArgs>> subscriber)
        : m_subscriber(std::move(subscriber)) {}
    std::vector<std::string> names() override {
        for (const auto& sample : m_subscriber->read(0)) {
            m_names.push_back(sample->getBlockName());
        }
        return m_names;
    }

private:
    std::unique_ptr<dov::kiv::ps::Subscriber<vornif::BlockArgs>> m_subscriber;
    std::vector<std::string> m_names;
};

class MrvReceiver : public Receiver {
public:
    explicit MrvReceiver(std::unique_ptr<dov::kiv::ps::MrvSubscriber<vornif::BlockArgs>> subscriber)
        : m_subscriber(std::move(subscriber)) {}
    // The latest sample only: a type without key members is one instance.
    std::vector<std::string> names() override {
        std::vector<std::string> names;
        for (const auto& sample : m_subscriber->readMostRecent(std::chrono::milliseconds(0))) {
            names.push_back(sample->getBlockName());
        }
        return names;
    }

private:
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<vornif::BlockArgs>> m_subscriber;
};

enum class Kind { Queued, MostRecentValue };

std::unique_ptr<Receiver> subscribe(dov::kiv::QemFactory& factory, Kind kind, int port) {
    const std::string uri = loopbackUri(port, TOPIC);
    const dov::kiv::Kiv::Properties properties{{"zpb.maxMessageSize", BOUND}};
    if (kind == Kind::Queued) {
        return std::make_unique<QueuedReceiver>(factory.getSubscriber<vornif::BlockArgs>(uri, {}, properties));
    }
    return std::make_unique<MrvReceiver>(factory.getMrvSubscriber<vornif::BlockArgs>(uri, {}, properties));
}

// Sends the sample named `name` until the receiver has it: the subscription reaches the PUB
// some time after the subscriber connects, and what goes out before is lost.
bool deliverEventually(RawPublisher& publisher, Receiver& receiver, const std::string& name) {
    return eventually([&] {
        publisher.send(RawPublisher::sample(name));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return receiver.received(name);
    });
}

std::string kindName(Kind kind) { return kind == Kind::Queued ? "Queued" : "MostRecentValue"; }

// Each kind on a port of its own: the runtime holds back a second record about the same
// endpoint, and the tests may run in one process.
class HostilePublisher : public ::testing::TestWithParam<Kind> {
protected:
    HostilePublisher() : publisher(47300 + static_cast<int>(GetParam())) {}

    void SetUp() override {
        receiver = subscribe(factory, GetParam(), 47300 + static_cast<int>(GetParam()));
        ASSERT_TRUE(deliverEventually(publisher, *receiver, "warm"));
    }

    RawPublisher publisher;
    dov::kiv::QemFactory factory;
    std::unique_ptr<Receiver> receiver;
};

// ZeroMQ cuts off a peer whose frame is over the socket's bound and, on a connecting socket,
// never connects again by itself: the subscriber would be deaf from then on.
TEST_P(HostilePublisher, HearsThePublisherAgainAfterAFrameOverTheBound) {
    LogCapture log("qem.kiv.zpb.internal");
    publisher.send({RawPublisher::topicFrame(), RawPublisher::header(), RawPublisher::payload(std::string(8000, 'x'))});
    EXPECT_TRUE(deliverEventually(publisher, *receiver, "after"));
    EXPECT_FALSE(receiver->received(std::string(8000, 'x')));
    int records = 0;
    for (const auto& record : log.records()) {
        records += record.message.find("connecting again") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, 1);
}

// Faults that differ in every message: the type hash, the bytes after the topic identity and
// text fields that are no UTF-8. Each kind of fault is written once, not once per message.
TEST_P(HostilePublisher, FloodOfDistinctFaultsCostsALineEach) {
    LogCapture subscriberLog("qem.kiv.zpb.subscriber");
    LogCapture protobufLog("qem.kiv.zpb.protobuf");
    for (uint32_t i = 0; i < 300; ++i) {
        publisher.send({RawPublisher::topicFrame(), RawPublisher::header(0x1000 + i), RawPublisher::payload("hash")});
        publisher.send({RawPublisher::topicFrame() + std::to_string(i), RawPublisher::header(), RawPublisher::payload("topic")});
        publisher.send(RawPublisher::sample("\xff\xfe" + std::to_string(i)));
    }
    ASSERT_TRUE(deliverEventually(publisher, *receiver, "after"));
    EXPECT_EQ(recordsAtLeast(subscriberLog, log4cplus::WARN_LOG_LEVEL), 2u);
    EXPECT_TRUE(subscriberLog.contains(log4cplus::ERROR_LOG_LEVEL, "Remote data entity type hash does not match"));
    EXPECT_TRUE(subscriberLog.contains(log4cplus::ERROR_LOG_LEVEL, "Topic Id mismatch"));
    // Held back for the whole process: a test before this one may have had the record.
    EXPECT_LE(recordsAtLeast(protobufLog, log4cplus::WARN_LOG_LEVEL), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePublisher, ::testing::Values(Kind::Queued, Kind::MostRecentValue),
                         [](const auto& info) { return kindName(info.param); });

// A message whose frames are each within the bound but which is not a sample: refused whole,
// and the next sample arrives.
struct MessageCase {
    const char* name;
    std::function<Frames()> frames;
};

const MessageCase MESSAGE_CASES[] = {
    {"SurplusFrame",
     [] {
         auto frames = RawPublisher::sample("refused");
         frames.push_back("surplus");
         return frames;
     }},
    {"FramesTogetherOverTheBound",
     [] {
         return Frames{RawPublisher::topicFrame(),
                       RawPublisher::header(dov::kiv::zpb::detail::ps::ZpbTypeHash<vornif::BlockArgs>::value,
                                            std::string(1000, 't')),
                       RawPublisher::payload("refused" + std::string(3500, 'x'))};
     }},
};

class HostileMessage : public ::testing::TestWithParam<std::tuple<Kind, MessageCase>> {};

TEST_P(HostileMessage, IsRefusedWholeAndTheNextSampleArrives) {
    const auto& [kind, message] = GetParam();
    const int port = 47310 + static_cast<int>(kind);
    RawPublisher publisher(port);
    dov::kiv::QemFactory factory;
    auto receiver = subscribe(factory, kind, port);
    ASSERT_TRUE(deliverEventually(publisher, *receiver, "warm"));
    publisher.send(message.frames());
    // Nothing follows it for a while: the most-recent-value subscriber would show it now.
    std::this_thread::sleep_for(vorn_test::patient(std::chrono::milliseconds(300)));
    const auto refused = [&] {
        const auto names = receiver->names();
        return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.rfind("refused", 0) == 0; });
    };
    EXPECT_FALSE(refused());
    ASSERT_TRUE(deliverEventually(publisher, *receiver, "next"));
    EXPECT_FALSE(refused());
}

INSTANTIATE_TEST_SUITE_P(Messages, HostileMessage,
                         ::testing::Combine(::testing::Values(Kind::Queued, Kind::MostRecentValue),
                                            ::testing::ValuesIn(MESSAGE_CASES)),
                         [](const auto& info) {
                             return kindName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace zpbsubscribertest
