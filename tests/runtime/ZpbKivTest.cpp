#include "RuntimeFixture.hpp"

#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace runtime_test;
using namespace dov::kiv::zpb::detail;
using dov::kiv::util::topicNameHash;

namespace {

// The end of a thread, as seen by its thread-local objects, which go after everything else
// the thread ran.
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_for(lock, bound, [this] { return done; });
    }
};

struct NoteThreadEnd {
    std::shared_ptr<ThreadEnd> end;

    ~NoteThreadEnd() {
        if (end) {
            std::lock_guard<std::mutex> lock(end->mutex);
            end->done = true;
            end->ended.notify_all();
        }
    }
};

// A subscriber whose input never runs dry: it answers every POLLER_READABLE with "more waits"
// without reading, so the poller goes on delivering to it. It counts the deliveries, and holds
// the poller inside the third until release() (or a bound that only catches a hang).
class EndlessInput : public EventsHandler {
public:
    bool events(std::shared_ptr<zmq::socket_t>&, ZpbKivEvent event) override {
        if (event != POLLER_READABLE) {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        ++deliveries;
        changed.notify_all();
        if (deliveries == 3) {
            changed.wait_for(lock, vorn_test::patient(5s), [this] { return released; });
        }
        return true;
    }

    bool waitForDeliveries(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, vorn_test::patient(5s), [&] { return deliveries >= n; });
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int deliveries = 0;
    bool released = false;
};

class ZpbKivTest : public ::testing::Test {
protected:
    void SetUp() override {
        kiv = ZpbKiv::create();
        endpoint = "tcp://127.0.0.1:" + std::to_string(testPort());
        uri = "zpb.ps://127.0.0.1:" + std::to_string(testPort()) + "/Vorn/Status";
        topicFrame = createFrame0(topicNameHash("/Vorn/Status"));
    }

    void TearDown() override {
        dealer.reset();
        kiv.reset();
    }

    std::shared_ptr<Recorder> subscribe() {
        auto recorder = std::make_shared<Recorder>();
        auto handler = recorder->weak(recorder);
        kiv->registerSubscriber(uri, topicFrame, handler);
        EXPECT_TRUE(recorder->waitFor(REGISTERED));
        return recorder;
    }

    std::shared_ptr<Recorder> publish() {
        auto recorder = std::make_shared<Recorder>();
        auto handler = recorder->weak(recorder);
        dealer = kiv->createDealer();
        kiv->registerPublisher(endpoint, getSocketIdentity(*dealer), handler, {});
        EXPECT_TRUE(recorder->waitFor(REGISTERED));
        return recorder;
    }

    // A client of `serviceUri` under the identity of a dealer of its own, registered when
    // `registered` says so.
    struct Client {
        std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
        std::unique_ptr<zmq::socket_t> dealer;
        std::string identity;
        bool registered = false;
    };
    Client registerClient(const std::string& serviceUri) {
        Client client;
        client.dealer = kiv->createDealer();
        client.identity = getSocketIdentity(*client.dealer);
        auto handler = client.recorder->weak(client.recorder);
        kiv->registerClient(client.identity, serviceUri, handler, {});
        client.registered = client.recorder->waitFor(REGISTERED);
        return client;
    }

    // Sends until the subscriber has the first message, for subscriptions take a moment to
    // reach a publisher.
    void sendUntilReceived(Recorder& subscriber, const std::vector<std::string>& frames) {
        for (int attempt = 0; attempt < 100 && !subscriber.waitForMessages(1, 50ms); ++attempt) {
            sendFrames(*dealer, frames);
        }
    }

    std::shared_ptr<ZpbKiv> kiv;
    std::unique_ptr<zmq::socket_t> dealer;
    std::string endpoint;
    std::string uri;
    std::string topicFrame;
};

TEST_F(ZpbKivTest, ThreeFrameMessagesTravelFromPublisherToSubscriberOverTcp) {
    auto subscriber = subscribe();
    auto publisher = publish();
    const std::vector<std::string> message{topicFrame, std::string("\x15\x01\x00\x00\x00", 5), "payload"};
    sendUntilReceived(*subscriber, message);
    auto received = subscriber->takeMessages();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), message);

    // Another topic's frames do not reach this subscriber; the next message of its own does.
    sendFrames(*dealer, {createFrame0(topicNameHash("/Other")), "header", "other"});
    sendFrames(*dealer, {topicFrame, "header", "second"});
    ASSERT_TRUE(subscriber->waitForMessages(1, 2000ms));
    received = subscriber->takeMessages();
    EXPECT_EQ(received.back().back(), "second");
    for (const auto& frames : received) {
        EXPECT_NE(frames.back(), "other");
    }

    std::weak_ptr<EventsHandler> handler = publisher;
    kiv->unregisterPublisher(endpoint, getSocketIdentity(*dealer), handler);
    EXPECT_TRUE(publisher->waitFor(UNREGISTERED));
    handler = subscriber;
    kiv->unregisterSubscriber(subscriber->socket, handler);
    EXPECT_TRUE(subscriber->waitFor(UNREGISTERED));
}

// A publisher sends from its own thread straight onto the endpoint's socket, or through its
// DEALER and the hub while something it sent that way has not gone out: its messages arrive in
// the order it sent them, whichever way each went, and none goes out directly once its
// registration has ended.
TEST_F(ZpbKivTest, PublishedMessagesKeepTheirOrderSentDirectlyOrThroughTheHub) {
    constexpr int COUNT = 600;
    auto subscriber = subscribe();
    auto publisher = publish();
    const std::string identity = getSocketIdentity(*dealer);
    const auto direct = kiv->directPublish(identity);
    ASSERT_NE(direct, nullptr);
    // Through the hub, each told as a publisher tells it, until the subscription has arrived.
    for (int attempt = 0; attempt < 100 && !subscriber->waitForMessages(1, 50ms); ++attempt) {
        sendFrames(*dealer, {topicFrame, "header", "warm-up"});
        direct->sentThroughHub();
    }
    ASSERT_TRUE(subscriber->waitForMessages(1, 50ms));
    std::this_thread::sleep_for(100ms);
    subscriber->takeMessages();
    int directly = 0;
    for (int i = 0; i < COUNT; ++i) {
        zmq::message_t payload(std::to_string(i));
        // Every seventh through the hub, as a sample whose direct send was refused is, and the
        // next ones directly where the runtime lets them: at once, or after a pause in which
        // the hub's message may have gone out.
        if (i % 7 != 0 && direct->send(topicFrame, "header", payload)) {
            ++directly;
            continue;
        }
        sendFrames(*dealer, {topicFrame, "header", std::to_string(i)});
        direct->sentThroughHub();
        if (i % 14 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(subscriber->waitForMessages(COUNT, 5000ms));
    const auto received = subscriber->takeMessages();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(received[i].back(), std::to_string(i)) << "message " << i;
    }
    EXPECT_GT(directly, 0);

    std::weak_ptr<EventsHandler> handler = publisher;
    kiv->unregisterPublisher(endpoint, identity, handler);
    ASSERT_TRUE(publisher->waitFor(UNREGISTERED));
    zmq::message_t late(std::string("late"));
    EXPECT_FALSE(direct->send(topicFrame, "header", late));
    EXPECT_EQ(kiv->directPublish(identity), nullptr);
}

TEST_F(ZpbKivTest, UnregisterFromInsideEventsTakesEffectBeforeItReturns) {
    auto leaving = subscribe();
    auto staying = subscribe();
    // 0 until the hook has unregistered; then 1 when UNREGISTERED came within the call.
    std::atomic<int> confirmedWithinCall{0};
    ZpbKiv* runtime = kiv.get();
    std::weak_ptr<EventsHandler> self = leaving;
    leaving->hook = [&, runtime, self](Recorder& recorder, std::shared_ptr<zmq::socket_t>& socket,
                                       ZpbKivEvent event) mutable {
        if (event == POLLER_READABLE && recorder.count(UNREGISTERED) == 0) {
            runtime->unregisterSubscriber(socket, self);
            confirmedWithinCall = recorder.count(UNREGISTERED) == 1 ? 1 : 2;
        }
    };
    publish();
    sendUntilReceived(*leaving, {topicFrame, "h", "first"});
    ASSERT_TRUE(leaving->waitFor(UNREGISTERED, 2000ms));
    for (int i = 0; i < 200 && confirmedWithinCall == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(confirmedWithinCall, 1);
    const auto readsBefore = leaving->count(POLLER_READABLE);

    staying->takeMessages();
    sendUntilReceived(*staying, {topicFrame, "h", "later"});
    ASSERT_FALSE(staying->takeMessages().empty());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(leaving->count(POLLER_READABLE), readsBefore);
}

TEST_F(ZpbKivTest, HandlerExceptionIsLoggedAndThePollerGoesOn) {
    dov::kiv::testing::LogCapture log("qem.kiv.zpb.internal");
    auto throwing = std::make_shared<Recorder>();
    throwing->hook = [](Recorder&, std::shared_ptr<zmq::socket_t>&, ZpbKivEvent) {
        throw std::runtime_error("handler broke");
    };
    auto handler = throwing->weak(throwing);
    kiv->registerSubscriber(uri, topicFrame, handler);
    ASSERT_TRUE(throwing->waitFor(REGISTERED));

    auto subscriber = subscribe();
    publish();
    sendUntilReceived(*subscriber, {topicFrame, "h", "still running"});
    EXPECT_FALSE(subscriber->takeMessages().empty());
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "handler broke"));
}

TEST_F(ZpbKivTest, ExpiredHandlerIsDroppedWithoutHarm) {
    auto gone = subscribe();
    std::weak_ptr<Recorder> watch = gone;
    gone->socket.reset();
    gone.reset();
    // The poller may still be finishing the REGISTERED call.
    for (int i = 0; i < 100 && !watch.expired(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(watch.expired());
    auto subscriber = subscribe();
    publish();
    sendUntilReceived(*subscriber, {topicFrame, "h", "after expiry"});
    EXPECT_FALSE(subscriber->takeMessages().empty());
}

TEST_F(ZpbKivTest, ShutdownWithLiveRegistrationsNeitherHangsNorCrashes) {
    auto subscriber = subscribe();
    auto publisher = publish();
    auto client = std::make_shared<Recorder>();
    auto clientHandler = client->weak(client);
    auto clientDealer = kiv->createDealer();
    kiv->registerClient(getSocketIdentity(*clientDealer), "zpb.rr://127.0.0.1:" + std::to_string(testPort(1)) + "/Svc",
                        clientHandler, {});
    ASSERT_TRUE(client->waitFor(REGISTERED));
    auto server = std::make_shared<Recorder>();
    auto serverHandler = server->weak(server);
    kiv->registerServer("tcp://127.0.0.1:" + std::to_string(testPort(2)), serverHandler);
    ASSERT_TRUE(server->waitFor(REGISTERED));
    sendFrames(*clientDealer, {"frame", "header", "request to nobody"});

    clientDealer.reset();
    dealer.reset();
    const auto start = std::chrono::steady_clock::now();
    kiv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(static_cast<bool>(*subscriber->socket));
}

TEST_F(ZpbKivTest, LastOwnerMayDropTheRuntimeOnThePollerThread) {
    auto holder = std::make_shared<Recorder>();
    std::shared_ptr<ZpbKiv> held = kiv;
    std::weak_ptr<ZpbKiv> watch = kiv;
    std::mutex mutex;
    std::condition_variable released;
    bool testLetGo = false;
    std::atomic<bool> destroyedOnPoller{false};
    auto pollerEnd = std::make_shared<ThreadEnd>();
    holder->hook = [&](Recorder&, std::shared_ptr<zmq::socket_t>&, ZpbKivEvent event) {
        if (event != REGISTERED) {
            return;
        }
        // Tells the test when the poller thread is gone, after everything it owned.
        thread_local NoteThreadEnd note;
        note.end = pollerEnd;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, 5s, [&] { return testLetGo; });
        held.reset();
        destroyedOnPoller = watch.expired();
    };
    auto handler = holder->weak(holder);
    kiv->registerSubscriber(uri, topicFrame, handler);
    kiv.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        testLetGo = true;
    }
    released.notify_all();
    ASSERT_TRUE(holder->waitFor(REGISTERED));
    for (int i = 0; i < 100 && !destroyedOnPoller; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(destroyedOnPoller);
    // The detached poller thread finishes on its own.
    EXPECT_TRUE(pollerEnd->waitFor(5s));
}

// A client socket reports its connection to its monitor from the runtime's one I/O thread,
// which waits until the report is taken. Clients that go while their connection comes up
// must not leave that thread waiting, or no other socket would send or receive again.
TEST_F(ZpbKivTest, ClientsDroppedWhileConnectingLeaveTheOtherConnectionsWorking) {
    const std::string serviceUri = "zpb.rr://127.0.0.1:" + std::to_string(testPort(1)) + "/Svc";
    auto server = std::make_shared<Recorder>();
    auto serverHandler = server->weak(server);
    kiv->registerServer("tcp://127.0.0.1:" + std::to_string(testPort(1)), serverHandler);
    ASSERT_TRUE(server->waitFor(REGISTERED));
    for (int i = 0; i < 300; ++i) {
        const Client dropped = registerClient(serviceUri);
        ASSERT_TRUE(dropped.registered);
        std::weak_ptr<EventsHandler> none;
        kiv->unregisterClient(dropped.identity, none, dropped.recorder->socket);
    }

    const Client client = registerClient(serviceUri);
    ASSERT_TRUE(client.registered);
    EXPECT_TRUE(client.recorder->waitFor(CONNECTED));
    zmq::message_t payload(std::string("request"));
    EXPECT_EQ(kiv->sendRequest(client.identity, "topic", "header", payload), ZpbKiv::RequestSend::SENT);
    ASSERT_TRUE(server->waitForMessages(1, 5000ms));
    EXPECT_EQ(server->takeMessages()[0].back(), "request");
}

// Requests handed to the poller while replies are awaited leave in the order given, once the
// poller gets to them; beyond its bound the runtime refuses like a full socket. The replies
// that follow all reach the client, though its requests went out on the socket it reads.
TEST_F(ZpbKivTest, RequestsHandedOverLeaveInOrderAndTheirRepliesArrive) {
    constexpr int LIMIT = 1000;
    const std::string serverEndpoint = "tcp://127.0.0.1:" + std::to_string(testPort(1));
    auto server = std::make_shared<Recorder>();
    auto serverHandler = server->weak(server);
    kiv->registerServer(serverEndpoint, serverHandler);
    ASSERT_TRUE(server->waitFor(REGISTERED));
    const Client client = registerClient("zpb.rr://127.0.0.1:" + std::to_string(testPort(1)) + "/Svc");
    ASSERT_TRUE(client.registered);
    ASSERT_TRUE(client.recorder->waitFor(CONNECTED));

    // The poller is kept busy until every request has been handed over.
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;
    bool letGo = false;
    kiv->postPolling([&] {
        std::unique_lock<std::mutex> lock(mutex);
        busy = true;
        released.notify_all();
        released.wait_for(lock, 10s, [&] { return letGo; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, 5s, [&] { return busy; }));
    }
    for (int i = 0; i < LIMIT; ++i) {
        zmq::message_t payload(std::to_string(i));
        ASSERT_EQ(kiv->sendRequest(client.identity, "topic", "header", payload, true), ZpbKiv::RequestSend::SENT);
    }
    zmq::message_t beyond(std::string("beyond"));
    EXPECT_EQ(kiv->sendRequest(client.identity, "topic", "header", beyond, true), ZpbKiv::RequestSend::REFUSED);
    {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
    }
    released.notify_all();

    ASSERT_TRUE(server->waitForMessages(LIMIT, 5000ms));
    const auto requests = server->takeMessages();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(LIMIT));
    for (int i = 0; i < LIMIT; ++i) {
        ASSERT_EQ(requests[i].back(), std::to_string(i));
    }
    // Answered on the serving thread, which owns the server's socket, while the client goes on
    // handing requests over.
    auto socket = server->socket;
    kiv->postServing([socket, requests] {
        for (const auto& request : requests) {
            sendFrames(*socket, {request[0], request[1], request[2], "reply " + request.back()});
        }
    });
    for (int i = 0; i < 100; ++i) {
        zmq::message_t payload(std::string("more"));
        EXPECT_EQ(kiv->sendRequest(client.identity, "topic", "header", payload, true), ZpbKiv::RequestSend::SENT);
    }
    ASSERT_TRUE(client.recorder->waitForMessages(LIMIT, 5000ms));
    const auto replies = client.recorder->takeMessages();
    EXPECT_EQ(replies.front().back(), "reply 0");
    EXPECT_EQ(replies.back().back(), "reply " + std::to_string(LIMIT - 1));
    EXPECT_TRUE(server->waitForMessages(100, 5000ms));
}

// A registration made while the poller reads a subscriber with more input than it takes in one
// go is served between two of those reads, not once the poller has read its fill of every
// socket: on a busy or slow machine that takes longer than an entity waits for its socket.
TEST_F(ZpbKivTest, RegistrationIsServedBetweenTheReadsOfABusySubscriber) {
    auto busy = std::make_shared<EndlessInput>();
    std::weak_ptr<EventsHandler> busyHandler = busy;
    kiv->registerSubscriber(uri, topicFrame, busyHandler);
    ASSERT_TRUE(busy->waitForDeliveries(3));

    // Made while the poller is inside the third read.
    auto newcomer = std::make_shared<Recorder>();
    auto readsBeforeRegistered = std::make_shared<std::promise<int>>();
    newcomer->hook = [busy, readsBeforeRegistered](Recorder&, std::shared_ptr<zmq::socket_t>&, ZpbKivEvent event) {
        if (event == REGISTERED) {
            readsBeforeRegistered->set_value(busy->count());
        }
    };
    auto handler = newcomer->weak(newcomer);
    kiv->registerSubscriber(uri, topicFrame, handler);
    busy->release();
    auto reads = readsBeforeRegistered->get_future();
    ASSERT_EQ(reads.wait_for(vorn_test::patient(5s)), std::future_status::ready);
    EXPECT_LE(reads.get(), 4);
}

// Counts every POLLER_READABLE delivered to it, reading (and dropping) one message each time
// one waits.
class ReadCounter : public EventsHandler {
public:
    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        if (event == REGISTERED) {
            this->socket = socket;
            registered = true;
        }
        if (event != POLLER_READABLE) {
            return true;
        }
        ++deliveries;
        std::string frame;
        if (!readFirstFrame(*socket, frame)) {
            return false;
        }
        while (getSocketHasRcvMore(*socket)) {
            readFrame(*socket);
        }
        return true;
    }

    std::atomic<int> deliveries{0};
    std::atomic<bool> registered{false};
    std::shared_ptr<zmq::socket_t> socket;
};

// What the runtime is asked to do, many times, while other entities stand quiet.
enum class Change { SUBSCRIBE, UNSUBSCRIBE, CONNECT_CLIENT, DROP_CLIENT };

class QuietSockets : public ZpbKivTest, public ::testing::WithParamInterface<Change> {};

// Making or withdrawing an entity uses that entity's sockets alone: the poller does not read the
// sockets of the others again, which with hundreds of them would make each registration cost
// more than the one before.
TEST_P(QuietSockets, AreNotReadAgainWhenAnotherEntityComesOrGoes) {
    constexpr int QUIET = 40;
    constexpr int CHANGES = 20;
    const std::string serviceUri = "zpb.rr://127.0.0.1:" + std::to_string(testPort(1)) + "/Svc";
    auto server = std::make_shared<Recorder>();
    auto serverHandler = server->weak(server);
    kiv->registerServer("tcp://127.0.0.1:" + std::to_string(testPort(1)), serverHandler);
    ASSERT_TRUE(server->waitFor(REGISTERED));
    publish();
    std::vector<std::shared_ptr<ReadCounter>> quiet;
    std::vector<std::unique_ptr<zmq::socket_t>> dealers;
    for (int i = 0; i < QUIET; ++i) {
        quiet.push_back(std::make_shared<ReadCounter>());
        std::weak_ptr<EventsHandler> handler = quiet.back();
        if (i % 2 == 0) {
            kiv->registerSubscriber(uri, topicFrame, handler);
        } else {
            dealers.push_back(kiv->createDealer());
            kiv->registerClient(getSocketIdentity(*dealers.back()), serviceUri, handler, {});
        }
    }
    for (const auto& entity : quiet) {
        const auto giveUp = std::chrono::steady_clock::now() + vorn_test::patient(5s);
        while (!entity->registered && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(entity->registered);
    }
    // Their connections come up meanwhile: counted once the deliveries have stopped.
    int before = -1;
    for (int settled = 0; settled < 5;) {
        std::this_thread::sleep_for(100ms);
        int now = 0;
        for (const auto& entity : quiet) {
            now += entity->deliveries.load();
        }
        settled = now == before ? settled + 1 : 0;
        before = now;
    }

    std::vector<Client> clients;
    std::vector<std::shared_ptr<Recorder>> subscribers;
    for (int i = 0; i < CHANGES; ++i) {
        if (GetParam() == Change::SUBSCRIBE || GetParam() == Change::UNSUBSCRIBE) {
            subscribers.push_back(subscribe());
        } else {
            clients.push_back(registerClient(serviceUri));
            ASSERT_TRUE(clients.back().registered);
        }
    }
    if (GetParam() == Change::UNSUBSCRIBE || GetParam() == Change::DROP_CLIENT) {
        // Only the withdrawals are counted.
        std::this_thread::sleep_for(300ms);
        before = 0;
        for (const auto& entity : quiet) {
            before += entity->deliveries.load();
        }
        for (auto& subscriber : subscribers) {
            std::weak_ptr<EventsHandler> handler = subscriber;
            kiv->unregisterSubscriber(subscriber->socket, handler);
            ASSERT_TRUE(subscriber->waitFor(UNREGISTERED));
        }
        for (auto& client : clients) {
            std::weak_ptr<EventsHandler> handler = client.recorder;
            kiv->unregisterClient(client.identity, handler, client.recorder->socket);
            ASSERT_TRUE(client.recorder->waitFor(UNREGISTERED));
        }
    }
    std::this_thread::sleep_for(200ms);
    int after = 0;
    for (const auto& entity : quiet) {
        after += entity->deliveries.load();
    }
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Registry, QuietSockets,
                         ::testing::Values(Change::SUBSCRIBE, Change::UNSUBSCRIBE, Change::CONNECT_CLIENT,
                                           Change::DROP_CLIENT),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             switch (info.param) {
                             case Change::SUBSCRIBE:
                                 return "Subscribe";
                             case Change::UNSUBSCRIBE:
                                 return "Unsubscribe";
                             case Change::CONNECT_CLIENT:
                                 return "ConnectClient";
                             case Change::DROP_CLIENT:
                                 return "DropClient";
                             }
                             return "";
                         });

} // namespace
