// The command service's two ends against peers written with raw ZeroMQ: a server that answers
// with what no zpb server sends, and clients that ask what no zpb client asks; and every zpb
// receiver, the subscriber among them, against messages that the types refuse.

#include <Loopback.hpp>
#include <LogRecords.hpp>
#include <Patience.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/BlockArgs.hpp>
#include <vornif/VornCmdsSync.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dov::kiv::testing::LogCapture;
using vorn_test::recordsAtLeast;
using Frames = std::vector<std::string>;
using namespace std::chrono_literals;
using generated::zpb::vornif::VornCmds_Reply;
using generated::zpb::vornif::VornCmds_Request;

constexpr uint32_t VORN_CMDS_TYPE_HASH = 0x1c6fc2f3u;

std::string topicFrame() {
    return dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/VornCmds"));
}

std::string header(int sequence, uint32_t typeHash = VORN_CMDS_TYPE_HASH) {
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_sequence(sequence);
    header.set_type_hash(typeHash);
    return header.SerializePartialAsString();
}

std::string pingReply(const std::string& retval) {
    VornCmds_Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_data()->mutable_ping()->set_retval(retval);
    return reply.SerializePartialAsString();
}

std::string pingRequest() {
    VornCmds_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_ping();
    return request.SerializePartialAsString();
}

void send(zmq::socket_t& socket, const Frames& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]), i + 1 == frames.size() ? zmq::send_flags::none : zmq::send_flags::sndmore);
    }
}

Frames receive(zmq::socket_t& socket) {
    Frames frames;
    zmq::message_t frame;
    while (socket.recv(frame)) {
        frames.push_back(frame.to_string());
        if (!frame.more()) {
            break;
        }
    }
    return frames;
}

// A server that binds a ROUTER and answers each request with the messages `answer` makes of
// the request's sequence number (each message without the route, which goes first).
class RawServer {
public:
    using Answer = std::function<std::vector<Frames>(int sequence)>;

    RawServer(int port, Answer answer) : m_answer(std::move(answer)) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, 20);
        m_socket.bind("tcp://127.0.0.1:" + std::to_string(port));
        m_thread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        m_stop = true;
        m_thread.join();
    }

private:
    void serve() {
        while (!m_stop) {
            const Frames request = receive(m_socket);
            dov::kiv::zpb::rr::ZpbHeader header;
            if (request.size() != 4 || !header.ParseFromString(request[2])) {
                continue;  // a heartbeat, or not a request
            }
            for (Frames reply : m_answer(header.sequence())) {
                reply.insert(reply.begin(), request[0]);
                send(m_socket, reply);
            }
        }
    }

    Answer m_answer;
    zmq::context_t m_context;
    zmq::socket_t m_socket{m_context, zmq::socket_type::router};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

constexpr const char* BOUND = "4096";

std::unique_ptr<vornif::VornCmdsSync> client(int port) {
    return dov::kiv::QemFactory().getClient<vornif::VornCmdsSync>(
        "zpb.rr://127.0.0.1:" + std::to_string(port) + "/VornCmds",
        {std::make_shared<dov::kiv::rr::qos::ReplyTime>(vorn_test::patient(2000ms))}, {{"zpb.maxMessageSize", BOUND}});
}

// What a call ends with: its result, or the text of what it threw.
std::string outcome(vornif::VornCmdsSync& client) {
    try {
        return client.Ping();
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

// ZeroMQ cuts off a peer whose frame is over the socket's bound and, on a connecting socket,
// never connects again by itself: every later call would fail at once.
TEST(HostileServer, ClientCallsAgainAfterAReplyFrameOverTheBound) {
    LogCapture log("qem.kiv.zpb.internal");
    std::atomic<int> answered{0};
    RawServer server(21500, [&](int sequence) {
        const bool first = answered++ == 0;
        return std::vector<Frames>{{topicFrame(), header(sequence), pingReply(first ? std::string(8000, 'x') : "pong")}};
    });
    auto caller = client(21500);
    EXPECT_NE(outcome(*caller), "pong");
    EXPECT_TRUE(vorn_test::eventually([&] { return outcome(*caller) == "pong"; }));
    int records = 0;
    for (const auto& record : log.records()) {
        records += record.message.find("connecting again") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, 1);
}

// Until the runtime has connected the endpoint anew, calls fail at once, saying that the
// connection is being re-established, with one log record for all of them.
TEST(HostileServer, CallsWhileTheConnectionIsMadeAnewSaySoWithOneRecord) {
    LogCapture log("qem.kiv.zpb.client");
    std::atomic<int> answered{0};
    RawServer server(21503, [&](int sequence) {
        const bool first = answered++ == 0;
        return std::vector<Frames>{{topicFrame(), header(sequence), pingReply(first ? std::string(8000, 'x') : "pong")}};
    });
    auto caller = client(21503);
    EXPECT_NE(outcome(*caller), "pong");
    std::vector<std::string> failures;
    EXPECT_TRUE(vorn_test::eventually([&] {
        const std::string result = outcome(*caller);
        if (result != "pong") {
            failures.push_back(result);
        }
        return result == "pong";
    }));
    ASSERT_FALSE(failures.empty());
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "failed: Failed to send request: the connection to tcp://127.0.0.1:21503 was lost and is "
                           "being re-established");
    }
    std::size_t records = 0;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("send queue full"), std::string::npos) << record.message;
        records += record.message.find("re-established") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, 1U);
}

// ZeroMQ tears a connection that it gives up down a few turns of its I/O thread after it
// reports the loss, and until then its queue still takes requests, which go with it. A call
// made while the runtime's thread is still telling the loss (here: a slow connection listener
// holds it) is refused as the later ones are, not sent to wait its whole reply time for nothing.
TEST(HostileServer, CallMadeWhileTheLossIsToldIsRefusedNotLost) {
    std::atomic<int> answered{0};
    RawServer server(21504, [&](int sequence) {
        const bool first = answered++ == 0;
        return std::vector<Frames>{{topicFrame(), header(sequence), pingReply(first ? std::string(8000, 'x') : "pong")}};
    });
    auto caller = client(21504);
    const auto slowListener = caller->registerConnectionListener([](bool connected) {
        if (!connected) {
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_EQ(outcome(*caller), "failed: Client disconnected");
    EXPECT_EQ(outcome(*caller), "failed: Failed to send request: the connection to tcp://127.0.0.1:21504 was lost and "
                                "is being re-established");
    EXPECT_TRUE(vorn_test::eventually([&] { return outcome(*caller) == "pong"; }));
}

// A reply whose frames are each within the bound but which is no reply: the call fails at
// once rather than taking it.
struct ReplyCase {
    const char* name;
    std::function<Frames(int sequence)> reply;
    const char* failure;
};

const ReplyCase REPLY_CASES[] = {
    {"SurplusFrame", [](int sequence) { return Frames{topicFrame(), header(sequence), pingReply("pong"), "surplus"}; },
     "failed: Reply not recognized"},
    {"FramesTogetherOverTheBound",
     [](int sequence) {
         return Frames{topicFrame() + std::string(2000, 't'), header(sequence), pingReply(std::string(2500, 'p'))};
     },
     "failed: Reply too large"},
};

class HostileReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HostileReply, FailsTheCall) {
    RawServer server(21501, [&](int sequence) { return std::vector<Frames>{GetParam().reply(sequence)}; });
    auto caller = client(21501);
    EXPECT_EQ(outcome(*caller), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileReply, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies that are faulty each in its own way: every kind is written once, not once per reply.
TEST(HostileServer, FloodOfFaultyRepliesCostsALineAKind) {
    LogCapture clientLog("qem.kiv.zpb.client");
    LogCapture protobufLog("qem.kiv.zpb.protobuf");
    RawServer server(21502, [](int sequence) {
        // Fewer than the thousand messages that the ROUTER queues for one peer.
        std::vector<Frames> replies;
        for (int i = 0; i < 200; ++i) {
            replies.push_back({"short" + std::to_string(i % 3)});
            replies.push_back({topicFrame(), header(sequence)});
            dov::kiv::zpb::rr::ZpbHeader unnumbered;
            unnumbered.set_topic_id(i);
            replies.push_back({topicFrame(), unnumbered.SerializePartialAsString(), pingReply("x")});
            replies.push_back({topicFrame(), header(100000 + i), pingReply("\xff\xfe" + std::to_string(i))});
        }
        replies.push_back({topicFrame(), header(sequence), pingReply("pong")});
        return replies;
    });
    auto caller = client(21502);
    EXPECT_EQ(outcome(*caller), "pong");
    EXPECT_EQ(recordsAtLeast(clientLog, log4cplus::WARN_LOG_LEVEL), 3u);
    // Held back for the whole process: a test before this one may have had the record.
    EXPECT_LE(recordsAtLeast(protobufLog, log4cplus::WARN_LOG_LEVEL), 1u);
}

using Case = zpb_commands::CommandCase<vornif::VornCmds>;

// A request over raw ZeroMQ to a VornCmds service; the reply's payload, or nothing when none
// came in time.
class HostileClient : public ::testing::Test {
protected:
    Frames ask(const Frames& request) {
        send(peer, request);
        return receive(peer);
    }

    static int code(const Frames& reply) {
        VornCmds_Reply parsed;
        if (reply.size() != 3 || !parsed.ParseFromString(reply[2])) {
            return -1;
        }
        return parsed.header().code();
    }

    zpb_commands::Loopback<Case> service{std::make_shared<Case::EchoServant>(), true, {{"zpb.maxMessageSize", BOUND}}};
    zmq::context_t context;
    zmq::socket_t peer = [this] {
        zmq::socket_t socket(context, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(vorn_test::patient(2000ms).count()));
        socket.connect("tcp://127.0.0.1:" + std::to_string(service.port()));
        return socket;
    }();
};

TEST_F(HostileClient, RequestWithASurplusFrameIsRefusedUnserved) {
    EXPECT_EQ(code(ask({topicFrame(), header(1), pingRequest()})), dov::kiv::zpb::rr::COMPLETED);
    EXPECT_EQ(code(ask({topicFrame(), header(2), pingRequest(), std::string(1000, 's')})),
              dov::kiv::zpb::rr::INVALID_REQUEST);
}

TEST_F(HostileClient, RequestWhoseFramesTogetherAreOverTheBoundIsNotServed) {
    // The topic frame's bytes beyond the identity mean nothing, yet count.
    VornCmds_Request addLog;
    addLog.mutable_header();
    addLog.mutable_data()->mutable_addlog()->set_msg(std::string(1500, 'm'));
    EXPECT_EQ(code(ask({topicFrame() + std::string(3000, 't'), header(1), addLog.SerializePartialAsString()})),
              dov::kiv::zpb::rr::INVALID_REQUEST);
    // Over the bound before the payload: dropped unanswered.
    dov::kiv::zpb::rr::ZpbHeader traced;
    traced.set_sequence(2);
    traced.set_trace_context(std::string(1000, '0'));
    peer.set(zmq::sockopt::rcvtimeo, 300);
    EXPECT_EQ(code(ask({topicFrame() + std::string(3500, 't'), traced.SerializePartialAsString(), pingRequest()})), -1);
    peer.set(zmq::sockopt::rcvtimeo, static_cast<int>(vorn_test::patient(2000ms).count()));
    EXPECT_EQ(code(ask({topicFrame(), header(3), pingRequest()})), dov::kiv::zpb::rr::COMPLETED);
}

// Topic frames and services that differ in every request: each kind of fault is written once.
TEST_F(HostileClient, FloodOfFaultyRequestsCostsALineAKind) {
    LogCapture log("qem.kiv.zpb.server");
    for (uint32_t i = 0; i < 300; ++i) {
        send(peer, {std::string(4, 'v') + std::to_string(i), header(i), pingRequest()});
        send(peer, {dov::kiv::zpb::detail::createFrame0(0x5000 + i), header(i), pingRequest()});
        receive(peer);  // refused: no service of that name
    }
    EXPECT_EQ(code(ask({topicFrame(), header(1), pingRequest()})), dov::kiv::zpb::rr::COMPLETED);
    EXPECT_EQ(recordsAtLeast(log, log4cplus::WARN_LOG_LEVEL), 2u);
}

// Every zpb receiver against what the types refuse, each message followed by an intact one: what
// the receiver does with the refused one, and the one record it writes.
enum class Receiver { SUBSCRIBER, CLIENT, SERVER };

struct RefusedCase {
    const char* name;
    Receiver receiver;
    // The refused message; `sequence`: the number of the call it answers or makes.
    std::function<Frames(int sequence)> message;
    log4cplus::LogLevel level;
    // What the record says, from its start.
    const char* record;
    // The client: what the call ends with. The server: whether the refused request is answered.
    const char* outcome = nullptr;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

std::string otherVersion() {
    std::string frame = topicFrame();
    frame[0] = static_cast<char>(frame[0] ^ 0x40);
    frame[3] = static_cast<char>(frame[3] ^ 0x40);
    return frame;
}

constexpr const char* TOPIC = "/refused/block";

std::string blockTopic() { return dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC)); }

std::string blockHeader(uint32_t typeHash = dov::kiv::zpb::detail::ps::ZpbTypeHash<vornif::BlockArgs>::value) {
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_type_hash(typeHash);
    header.set_source_timestamp(0);
    return header.SerializePartialAsString();
}

std::string block(const std::string& name) {
    generated::zpb::vornif::BlockArgs args;
    args.set_blockname(name);
    return args.SerializePartialAsString();
}

std::string unnumbered() {
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_type_hash(VORN_CMDS_TYPE_HASH);
    return header.SerializePartialAsString();
}

const std::string UNPARSABLE = "\xff\xff\xff\xff";

const RefusedCase REFUSED_CASES[] = {
    {"SubscriberTooFewFrames", Receiver::SUBSCRIBER, [](int) { return Frames{blockTopic(), blockHeader()}; },
     log4cplus::ERROR_LOG_LEVEL, "Failed to process message. msg:Message has too few frames"},
    {"SubscriberBadHeader", Receiver::SUBSCRIBER, [](int) { return Frames{blockTopic(), UNPARSABLE, block("x")}; },
     log4cplus::ERROR_LOG_LEVEL, "Failed to process message. msg:Parsing zpbHeader failed for"},
    {"SubscriberOtherType", Receiver::SUBSCRIBER, [](int) { return Frames{blockTopic(), blockHeader(7), block("x")}; },
     log4cplus::ERROR_LOG_LEVEL, "Failed to process message. msg:Remote data entity type hash does not match"},
    {"SubscriberUndecodable", Receiver::SUBSCRIBER, [](int) { return Frames{blockTopic(), blockHeader(), UNPARSABLE}; },
     log4cplus::ERROR_LOG_LEVEL, "Failed to process message. msg:Parsing zpbDataEntity failed for"},
    {"SubscriberSurplusFrames", Receiver::SUBSCRIBER,
     [](int) { return Frames{blockTopic(), blockHeader(), block("x"), "surplus"}; }, log4cplus::ERROR_LOG_LEVEL,
     "Failed to process message. msg:Message has more than three frames for"},
    {"ClientShortTopic", Receiver::CLIENT,
     [](int sequence) { return Frames{"short", header(sequence), pingReply("x")}; }, log4cplus::WARN_LOG_LEVEL,
     "ClientAsync: expecting topic id frame to be at least 8 bytes", "pong"},
    {"ClientTooFewFrames", Receiver::CLIENT, [](int sequence) { return Frames{topicFrame(), header(sequence)}; },
     log4cplus::WARN_LOG_LEVEL, "Malformed message received, missing frames.", "pong"},
    {"ClientNoSequence", Receiver::CLIENT, [](int) { return Frames{topicFrame(), unnumbered(), pingReply("x")}; },
     log4cplus::WARN_LOG_LEVEL, "Malformed header received (missing sample seq).", "pong"},
    {"ClientBadHeader", Receiver::CLIENT, [](int) { return Frames{topicFrame(), UNPARSABLE, pingReply("x")}; },
     log4cplus::WARN_LOG_LEVEL, "Parsing zpbHeader failed for ASyncClient socket", "pong"},
    {"ClientUndecodable", Receiver::CLIENT,
     [](int sequence) { return Frames{topicFrame(), header(sequence), UNPARSABLE}; }, log4cplus::WARN_LOG_LEVEL,
     "Reply not recognized for ASyncClient socket. Ignoring reply!",
     "failed: Reply not recognized"},
    {"ClientOtherVersion", Receiver::CLIENT,
     [](int sequence) { return Frames{otherVersion(), header(sequence), pingReply("x")}; }, log4cplus::ERROR_LOG_LEVEL,
     "Zpb ClientAsync: VERSION MISMATCH!!!!!", "failed: Client disconnected"},
    {"ServerTooFewFrames", Receiver::SERVER, [](int) { return Frames{topicFrame()}; }, log4cplus::WARN_LOG_LEVEL,
     "Dropping malformed request on tcp://127.0.0.1:"},
    {"ServerOtherVersion", Receiver::SERVER,
     [](int sequence) { return Frames{otherVersion(), header(sequence), pingRequest()}; }, log4cplus::WARN_LOG_LEVEL,
     "Dropping request with unusable topic frame or header on tcp://127.0.0.1:"},
    {"ServerBadHeader", Receiver::SERVER, [](int) { return Frames{topicFrame(), UNPARSABLE, pingRequest()}; },
     log4cplus::WARN_LOG_LEVEL, "Dropping request with unusable topic frame or header on tcp://127.0.0.1:"},
};

class RefusedRead : public ::testing::TestWithParam<RefusedCase> {
protected:
    // Each case on a port of its own: a receiver's records are held back per endpoint.
    int port() const {
        int at = 0;
        while (std::string(REFUSED_CASES[at].name) != GetParam().name) {
            ++at;
        }
        return 21600 + at;
    }
};

// Whether the record the case names was written, at its level, once.
void expectOneRecord(const LogCapture& log, const RefusedCase& c) {
    std::size_t found = 0;
    for (const auto& record : log.records()) {
        if (record.message.rfind(c.record, 0) == 0) {
            EXPECT_EQ(record.level, c.level) << record.message;
            ++found;
        }
    }
    EXPECT_EQ(found, 1u) << c.record;
}

TEST_P(RefusedRead, IsJudgedByTheReceiversTable) {
    const RefusedCase& c = GetParam();
    switch (c.receiver) {
    case Receiver::SUBSCRIBER: {
        LogCapture log("qem.kiv.zpb.subscriber");
        zmq::context_t context;
        zmq::socket_t publisher(context, zmq::socket_type::pub);
        publisher.set(zmq::sockopt::linger, 0);
        publisher.bind("tcp://127.0.0.1:" + std::to_string(port()));
        dov::kiv::QemFactory factory;
        auto subscriber = factory.getSubscriber<vornif::BlockArgs>(
            "zpb.ps://127.0.0.1:" + std::to_string(port()) + TOPIC, {}, {{"zpb.maxMessageSize", BOUND}});
        std::vector<std::string> names;
        const auto heard = [&](const std::string& name) {
            for (const auto& sample : subscriber->read(0)) {
                names.push_back(sample->getBlockName());
            }
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        // What goes out before the subscription reaches the publisher is lost.
        ASSERT_TRUE(vorn_test::eventually([&] {
            send(publisher, {blockTopic(), blockHeader(), block("warm")});
            std::this_thread::sleep_for(20ms);
            return heard("warm");
        }));
        send(publisher, c.message(0));
        send(publisher, {blockTopic(), blockHeader(), block("after")});
        ASSERT_TRUE(vorn_test::eventually([&] { return heard("after"); }));
        EXPECT_EQ(std::count(names.begin(), names.end(), "x"), 0);
        expectOneRecord(log, c);
        break;
    }
    case Receiver::CLIENT: {
        LogCapture log("qem.kiv.zpb.client");
        RawServer server(port(), [&](int sequence) {
            return std::vector<Frames>{c.message(sequence), {topicFrame(), header(sequence), pingReply("pong")}};
        });
        auto caller = client(port());
        EXPECT_EQ(outcome(*caller), c.outcome);
        expectOneRecord(log, c);
        break;
    }
    case Receiver::SERVER: {
        LogCapture log("qem.kiv.zpb.server");
        zpb_commands::Loopback<Case> service{std::make_shared<Case::EchoServant>(), true};
        zmq::context_t context;
        zmq::socket_t peer(context, zmq::socket_type::dealer);
        peer.set(zmq::sockopt::linger, 0);
        peer.set(zmq::sockopt::rcvtimeo, static_cast<int>(vorn_test::patient(2000ms).count()));
        peer.connect("tcp://127.0.0.1:" + std::to_string(service.port()));
        send(peer, c.message(1));
        send(peer, {topicFrame(), header(2), pingRequest()});
        // The refused request goes unanswered: the first reply is the intact one's.
        const Frames reply = receive(peer);
        ASSERT_EQ(reply.size(), 3u);
        dov::kiv::zpb::rr::ZpbHeader answered;
        ASSERT_TRUE(answered.ParseFromString(reply[1]));
        EXPECT_EQ(answered.sequence(), 2);
        expectOneRecord(log, c);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, RefusedRead, ::testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
