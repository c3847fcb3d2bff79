#include <dov/kiv/testing/FakeZpbKiv.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

namespace {
void ignoreSignal(int) {}
} // namespace

// Test programs run under debuggers, profilers and timers: a signal that lands while the test
// waits for what an entity sent must not end the wait.
TEST(FakeZpbKiv, WaitForDealersOutlastsSignals) {
    struct sigaction action {};
    action.sa_handler = &ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    FakeZpbKiv fake;
    auto dealer = fake.createDealer();
    const pthread_t waiter = pthread_self();
    std::atomic<bool> received{false};
    std::thread interrupter([&] {
        for (int i = 0; !received; ++i) {
            pthread_kill(waiter, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (i == 40) {
                dealer->send(zmq::str_buffer("late"), zmq::send_flags::none);
            }
        }
    });
    std::vector<std::string> frames;
    bool got = false;
    EXPECT_NO_THROW(got = fake.receiveFromDealers(frames, std::chrono::milliseconds(30000)));
    received = true;
    interrupter.join();
    // A signal still on its way is discarded rather than met by the previous action.
    signal(SIGUSR2, SIG_IGN);
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_TRUE(got);
    EXPECT_EQ(frames.size(), 2u);
}

namespace {
// A handler that owns the runtime it registered with, as the entities do, and lets go of
// itself once answered.
struct OwningHandler : EventsHandler {
    bool events(std::shared_ptr<zmq::socket_t>&, ZpbKivEvent) override {
        self.reset();
        return true;
    }
    std::shared_ptr<FakeZpbKiv> runtime;
    std::shared_ptr<OwningHandler> self;
    std::atomic<bool>* destroyed = nullptr;
    ~OwningHandler() { destroyed->store(true); }
};
} // namespace

// An entity whose last share goes with the fake's answer is destroyed on the fake's answering
// thread, and with it the last share of the fake.
TEST(FakeZpbKiv, MayBeLetGoOfLastByItsOwnAnsweringThread) {
    std::atomic<bool> destroyed{false};
    {
        auto fake = std::make_shared<FakeZpbKiv>();
        fake->setUnregisterMode(EventMode::Later);
        fake->setLaterDelay(std::chrono::milliseconds(100));
        auto handler = std::make_shared<OwningHandler>();
        handler->runtime = fake;
        handler->self = handler;
        handler->destroyed = &destroyed;
        std::weak_ptr<EventsHandler> weak = handler;
        fake->unregisterPublisher("tcp://127.0.0.1:1", "id", weak);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!destroyed && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(destroyed);
    // The answering thread ends after the destructor returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
