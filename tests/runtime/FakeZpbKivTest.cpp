#include <dov/kiv/testing/FakeZpbKiv.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace dov::kiv::testing;
using namespace dov::kiv::zpb::detail;

namespace {
struct RecordingHandler : EventsHandler {
    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        last = event;
        lastSocket = socket;
        thread = std::this_thread::get_id();
        ++count;
        return true;
    }
    std::atomic<int> last{NO_EVENT};
    std::shared_ptr<zmq::socket_t> lastSocket;
    std::thread::id thread;
    std::atomic<int> count{0};
};
} // namespace

TEST(FakeZpbKiv, AnswersSynchronouslyLaterOrNever) {
    auto handler = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = handler;
    {
        FakeZpbKiv fake;
        fake.registerPublisher("tcp://127.0.0.1:1", "id", weak, {});
        EXPECT_EQ(handler->last, REGISTERED);
        EXPECT_EQ(handler->thread, std::this_thread::get_id());

        fake.setUnregisterMode(EventMode::Never);
        fake.unregisterPublisher("tcp://127.0.0.1:1", "id", weak);
        EXPECT_EQ(handler->last, REGISTERED);

        fake.setRegisterMode(EventMode::Later);
        fake.setLaterDelay(std::chrono::milliseconds(10));
        fake.registerSubscriber("zpb.ps://127.0.0.1:1/t", "frame", weak);
        EXPECT_EQ(fake.count("registerSubscriber"), 1u);
    }
    EXPECT_EQ(handler->count, 2);
    EXPECT_NE(handler->thread, std::this_thread::get_id());
}

TEST(FakeZpbKiv, HandsSubscribersASocketTheTestCanWriteTo) {
    FakeZpbKiv fake;
    auto handler = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = handler;
    fake.registerSubscriber("zpb.ps://127.0.0.1:1/t", "frame", weak);
    const auto registration = fake.lastRegistration();
    ASSERT_EQ(handler->lastSocket, registration.socket);
    registration.peer->send(zmq::str_buffer("hello"), zmq::send_flags::none);
    zmq::message_t received;
    ASSERT_TRUE(registration.socket->recv(received));
    EXPECT_EQ(received.to_string(), "hello");

    auto dealer = fake.createDealer();
    dealer->send(zmq::str_buffer("frame"), zmq::send_flags::none);
    std::vector<std::string> frames;
    ASSERT_TRUE(fake.receiveFromDealers(frames));
    EXPECT_EQ(frames, (std::vector<std::string>{dealer->get(zmq::sockopt::routing_id), "frame"}));
}
