// The command service's two ends against peers written with raw ZeroMQ: a server that answers
// with what no zpb server sends, and clients that ask what no zpb client asks.

#include <Loopback.hpp>
#include <LogRecords.hpp>
#include <Patience.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/VornCmdsSync.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <functional>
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

} // namespace
