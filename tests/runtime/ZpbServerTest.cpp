/*
 * Runs a zpb request-reply server and a client dealer socket in one process over loopback TCP and
 * checks what comes back on the wire. For each test the fixture creates the server, registers the
 * Echo service on it, and ties a Recorder to the dealer through its socket identity. Tests write
 * raw frames to the dealer (topic frame, header, payload) and read replies and connection events
 * from the Recorder rather than from the socket. Echo answers with the payload reversed, so a
 * correct reply cannot be mistaken for the request coming back.
 */
#include "RuntimeFixture.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

using namespace runtime_test;
using namespace dov::kiv::zpb::detail;
using dov::kiv::testing::LogCapture;
using dov::kiv::util::topicNameHash;

namespace {

// Adds nothing to RrEntity: the reversed payload that the tests expect is not produced here.
struct EchoServant : dov::kiv::rr::RrEntity {};

class ZpbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kiv = ZpbKiv::create();
        // Port slot 3 belongs to the fixture's server. Tests that name the same endpoint again
        // call testPort(3) too, and the test that needs a second server takes slot 7.
        const std::string authority = "127.0.0.1:" + std::to_string(testPort(3));
        server = kiv->createServer("zpb.rr://" + authority, {});
        server->registerService("Echo", std::make_shared<EchoServant>(), "kivtest", "kivtest_Echo");
        clientUri = "zpb.rr://" + authority + "/Echo";
        client = std::make_shared<Recorder>();
        dealer = kiv->createDealer();
        auto handler = client->weak(client);
        kiv->registerClient(getSocketIdentity(*dealer), clientUri, handler, {});
        // No test body runs before the connection is up, so a missing reply later is not just a
        // slow connect.
        ASSERT_TRUE(client->waitFor(REGISTERED));
        ASSERT_TRUE(client->waitFor(CONNECTED));
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the client may never
        // have been given a socket to unregister.
        if (client->socket) {
            std::weak_ptr<EventsHandler> handler = client;
            kiv->unregisterClient(getSocketIdentity(*dealer), handler, client->socket);
            client->waitFor(UNREGISTERED);
        }
        // The dealer and the server both came from kiv, so they are released before it.
        dealer.reset();
        server.reset();
        kiv.reset();
    }

    // Builds the header frame of a request. The partial form of serialising does not insist on
    // required fields, so setting these two is enough.
    static std::string header(int sequence) {
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(sequence);
        header.set_type_hash(0x1c6fc2f3u);
        std::string bytes;
        header.SerializePartialToString(&bytes);
        return bytes;
    }

    std::shared_ptr<ZpbKiv> kiv;
    std::shared_ptr<dov::kiv::rr::Server> server;
    std::string clientUri;
    std::shared_ptr<Recorder> client;
    std::unique_ptr<zmq::socket_t> dealer;
};

TEST_F(ZpbServerTest, ReplyReachesTheClientWithTheRequestId) {
    // The topic is hashed with its leading slash although the service was registered as plain
    // "Echo"; both name the same service.
    const std::string frame0 = createFrame0(topicNameHash("/Echo"));
    sendFrames(*dealer, {frame0, header(41), "abc"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    const auto reply = client->takeMessages().front();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(getFrame0Version(reply[0]), ZPB_VERSION);
    dov::kiv::zpb::rr::ZpbHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromString(reply[1]));
    ASSERT_TRUE(replyHeader.has_sequence());
    // The sequence of the request, 41, comes back in the reply header, which lets a caller pair
    // the two.
    EXPECT_EQ(replyHeader.sequence(), 41);
    EXPECT_EQ(reply[2], "cba");
}

TEST_F(ZpbServerTest, RequestForAnUnknownServiceGetsARefusal) {
    sendFrames(*dealer, {createFrame0(topicNameHash("/Nobody")), header(3), "abc"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    const auto reply = client->takeMessages().front();
    ASSERT_EQ(reply.size(), 3u);
    // In a refusal the third frame holds a serialised ReplyHeader in place of a payload.
    dov::kiv::zpb::rr::ReplyHeader refusal;
    ASSERT_TRUE(refusal.ParseFromString(reply[2]));
    EXPECT_EQ(refusal.code(), dov::kiv::zpb::rr::UNKNOWN_METHOD);
}

TEST_F(ZpbServerTest, HeartbeatsAreRequestedAndNotForwarded) {
    ASSERT_TRUE(client->waitFor(HEARTBEAT_REQUEST, 3000ms));
    // A topic frame followed by an empty frame is the heartbeat. It goes out ahead of a real
    // request, so if it were answered as a request there would be a second message.
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), ""});
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), header(1), "x"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    // Leaves time for a stray second reply to arrive; waitForMessages returns as soon as there is
    // one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client->takeMessages().size(), 1u);
}

TEST_F(ZpbServerTest, ClientIsToldWhenTheServerGoesAway) {
    server.reset();
    EXPECT_TRUE(client->waitFor(DISCONNECTED, 5000ms));
}

TEST_F(ZpbServerTest, MissingRegistrationEntryPointIsNamed) {
    try {
        server->registerService("Other", std::make_shared<EchoServant>(), "kivtest", "kivtest_Nope");
        FAIL() << "registered without an entry point";
    } catch (const dov::kiv::KivException& e) {
        // The entry point looked up is a fixed prefix followed by the last argument, here
        // kivtest_Nope, and the exception text must carry the full name.
        EXPECT_NE(std::string(e.what()).find("generated_zpb_Server_registerService_kivtest_Nope"), std::string::npos);
    }
}

TEST_F(ZpbServerTest, OneServerServesAnEndpointAndItCanBeServedAgainAfterIt) {
    const std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(testPort(3));
    EXPECT_EQ(kiv->createServer(serverUri, {}), server);
    // The port written with leading zeros is the same endpoint, not a second bind of it.
    EXPECT_EQ(kiv->createServer("zpb.rr://127.0.0.1:00" + std::to_string(testPort(3)), {}), server);
    // The pointers returned by the two calls above were temporaries, so this drops the last
    // reference the test holds, and the endpoint becomes free to bind again.
    server.reset();
    ASSERT_TRUE(client->waitFor(DISCONNECTED, 5000ms));
    server = kiv->createServer(serverUri, {});
    server->registerService("/Echo", std::make_shared<EchoServant>(), "kivtest", "kivtest_Echo");
    // The same dealer is used without registering again: ZeroMQ reconnects by itself and holds the
    // request until the new server is reachable.
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), header(5), "xyz"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    EXPECT_EQ(client->takeMessages().front().back(), "zyx");
}

TEST_F(ZpbServerTest, EndpointTakenElsewhereFailsAtOnce) {
    // A separate ZpbKiv does not hand out the fixture's server for this endpoint, as kiv does in
    // the test above, so it has to bind the port itself and finds it taken.
    auto other = ZpbKiv::create();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(other->createServer("zpb.rr://127.0.0.1:" + std::to_string(testPort(3)), {}), dov::kiv::KivException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ZpbServerTest, LongTopicFrameIsNeitherSentBackNorLoggedWhole) {
    LogCapture log("qem.kiv.zpb.server");
    const std::string junk(100000, 'x');
    std::string foreign = createFrame0(topicNameHash("/Echo"));
    // The byte at index 3 holds the version, so this frame claims one the server does not speak.
    // It must get no reply, which is why only one message is expected below.
    foreign[3] = static_cast<char>(ZPB_VERSION + 1);
    sendFrames(*dealer, {foreign + junk, header(2), "abc"});
    sendFrames(*dealer, {createFrame0(topicNameHash("/Nobody")) + junk, header(3), "abc"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    const auto replies = client->takeMessages();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 3u);
    // The refusal carries the bare topic frame, without the 100000 bytes that followed it in the
    // request.
    EXPECT_EQ(replies[0][0], createFrame0(topicNameHash("/Nobody")));
    dov::kiv::zpb::rr::ReplyHeader refusal;
    ASSERT_TRUE(refusal.ParseFromString(replies[0][2]));
    EXPECT_EQ(refusal.code(), dov::kiv::zpb::rr::UNKNOWN_METHOD);
    // Without a record the loop below would pass without checking anything.
    ASSERT_FALSE(log.records().empty());
    for (const auto& record : log.records()) {
        EXPECT_LT(record.message.size(), 300u) << record.message.substr(0, 300);
    }
}

TEST_F(ZpbServerTest, HeaderFrameLongerThanAnyHeaderIsDroppedUnparsed) {
    LogCapture log("qem.kiv.zpb.server");
    dov::kiv::zpb::rr::ZpbHeader oversized;
    oversized.set_sequence(8);
    // Parses as a valid header, so only its length can be the reason for dropping it.
    oversized.set_trace_context(std::string(100000, '0'));
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), oversized.SerializePartialAsString(), "abc"});
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), header(9), "def"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    std::this_thread::sleep_for(100ms);
    const auto replies = client->takeMessages();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].back(), "fed");
    // The frame is 100000 characters plus a few bytes of field encoding, so its length begins with
    // 1000 and the exact figure need not be known.
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "header of 1000"));
}

TEST_F(ZpbServerTest, PeerSendingAFrameOverTheBoundIsCutOff) {
    const std::string authority = "127.0.0.1:" + std::to_string(testPort(7));
    auto bounded = kiv->createServer("zpb.rr://" + authority, {{"zpb.maxMessageSize", "1024"}});
    bounded->registerService("Echo", std::make_shared<EchoServant>(), "kivtest", "kivtest_Echo");
    zmq::context_t context;
    // Sends one request over a connection of its own and returns the reply frames, or none if
    // nothing comes within the 1000 ms receive timeout. A new socket each time keeps the cut-off
    // peer from affecting the next call.
    const auto ask = [&](const std::string& payload) {
        zmq::socket_t peer(context, zmq::socket_type::dealer);
        // Unsent frames are discarded on close; otherwise destroying the context could wait for
        // them.
        peer.set(zmq::sockopt::linger, 0);
        peer.set(zmq::sockopt::rcvtimeo, 1000);
        peer.connect("tcp://" + authority);
        sendFrames(peer, {createFrame0(topicNameHash("/Echo")), header(4), payload});
        std::vector<std::string> frames;
        zmq::message_t frame;
        while (peer.recv(frame)) {
            frames.push_back(frame.to_string());
            if (!frame.more()) {
                break;
            }
        }
        return frames;
    };
    // 100000 bytes exceed the limit of 1024 set above, while the three bytes sent next stay well
    // under it.
    EXPECT_TRUE(ask(std::string(100000, 'x')).empty());
    // The server itself goes on serving.
    const auto answer = ask("abc");
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[2], "cba");
}

} // namespace
