#include "RuntimeFixture.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

using namespace runtime_test;
using namespace dov::kiv::zpb::detail;
using dov::kiv::util::topicNameHash;

namespace {

struct EchoServant : dov::kiv::rr::RrEntity {};

class ZpbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kiv = ZpbKiv::create();
        const std::string authority = "127.0.0.1:" + std::to_string(testPort(3));
        server = kiv->createServer("zpb.rr://" + authority, {});
        server->registerService("Echo", std::make_shared<EchoServant>(), "kivtest", "kivtest_Echo");
        clientUri = "zpb.rr://" + authority + "/Echo";
        client = std::make_shared<Recorder>();
        dealer = kiv->createDealer();
        auto handler = client->weak(client);
        kiv->registerClient(getSocketIdentity(*dealer), clientUri, handler, {});
        ASSERT_TRUE(client->waitFor(REGISTERED));
        ASSERT_TRUE(client->waitFor(CONNECTED));
    }

    void TearDown() override {
        if (client->socket) {
            std::weak_ptr<EventsHandler> handler = client;
            kiv->unregisterClient(getSocketIdentity(*dealer), handler, client->socket);
            client->waitFor(UNREGISTERED);
        }
        dealer.reset();
        server.reset();
        kiv.reset();
    }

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

} // namespace

TEST_F(ZpbServerTest, ReplyReachesTheClientWithTheRequestId) {
    const std::string frame0 = createFrame0(topicNameHash("/Echo"));
    sendFrames(*dealer, {frame0, header(41), "abc"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    const auto reply = client->takeMessages().front();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(getFrame0Version(reply[0]), ZpbKiv::ZPB_VERSION);
    dov::kiv::zpb::rr::ZpbHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromString(reply[1]));
    ASSERT_TRUE(replyHeader.has_sequence());
    EXPECT_EQ(replyHeader.sequence(), 41);
    EXPECT_EQ(reply[2], "cba");
}

TEST_F(ZpbServerTest, RequestForAnUnknownServiceGetsARefusal) {
    sendFrames(*dealer, {createFrame0(topicNameHash("/Nobody")), header(3), "abc"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    const auto reply = client->takeMessages().front();
    ASSERT_EQ(reply.size(), 3u);
    dov::kiv::zpb::rr::ReplyHeader refusal;
    ASSERT_TRUE(refusal.ParseFromString(reply[2]));
    EXPECT_EQ(refusal.code(), dov::kiv::zpb::rr::UNKNOWN_METHOD);
}

TEST_F(ZpbServerTest, HeartbeatsAreRequestedAndNotForwarded) {
    ASSERT_TRUE(client->waitFor(HEARTBEAT_REQUEST, 3000ms));
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), ""});
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), header(1), "x"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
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
        EXPECT_NE(std::string(e.what()).find("generated_zpb_Server_registerService_kivtest_Nope"), std::string::npos);
    }
}

TEST_F(ZpbServerTest, OneServerServesAnEndpointAndItCanBeServedAgainAfterIt) {
    const std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(testPort(3));
    EXPECT_EQ(kiv->createServer(serverUri, {}), server);
    server.reset();
    ASSERT_TRUE(client->waitFor(DISCONNECTED, 5000ms));
    server = kiv->createServer(serverUri, {});
    server->registerService("/Echo", std::make_shared<EchoServant>(), "kivtest", "kivtest_Echo");
    sendFrames(*dealer, {createFrame0(topicNameHash("/Echo")), header(5), "xyz"});
    ASSERT_TRUE(client->waitForMessages(1, 5000ms));
    EXPECT_EQ(client->takeMessages().front().back(), "zyx");
}

TEST_F(ZpbServerTest, EndpointTakenElsewhereFailsAtOnce) {
    auto other = ZpbKiv::create();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(other->createServer("zpb.rr://127.0.0.1:" + std::to_string(testPort(3)), {}), dov::kiv::KivException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
