// A synchronous call, or a wait for a call's future, made on a thread that would itself have to
// read its reply or serve its request fails at once, saying why, where it would otherwise stall
// that thread, and with it every zpb call and subscription of the process, until its time-out:
// from a subscription callback and from a connection listener (the zpb runtime's thread, which
// reads the replies), and from a servant to a service of its own process (the thread that
// serves the requests). The process's other traffic goes on.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/TelFunction.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using EchoServant = zpb_commands::CommandCase<vornif::VornCmds>::EchoServant;
using Loopback = zpb_commands::Loopback<zpb_commands::CommandCase<vornif::VornCmds>>;
using std::chrono::milliseconds;

// A reply time the refusals must beat by far: the old stall lasted all of it.
constexpr int REPLY_TIME_MS = 4000;

// How one attempt ended: refused at once (with the refusal's text), or otherwise.
struct Attempt {
    bool refused = false;
    std::string text;
    Clock::duration took{};
};

template <typename Call>
Attempt attempt(Call&& call) {
    const auto start = Clock::now();
    Attempt result;
    try {
        result.text = "returned " + call();
    } catch (const dov::kiv::TimeoutException& e) {
        result.text = std::string("timed out: ") + e.what();
    } catch (const dov::kiv::KivException& e) {
        result.refused = true;
        result.text = e.what();
    }
    result.took = Clock::now() - start;
    return result;
}

// A synchronous and an asynchronous client of one service, and what each attempt on a thread
// of the runtime gave.
struct Callers {
    explicit Callers(const std::string& uri)
        : sync(dov::kiv::QemFactory().getClient<vornif::VornCmdsSync>(uri, zpb_commands::replyTime(REPLY_TIME_MS), {})),
          async(dov::kiv::QemFactory().getClient<vornif::VornCmdsAsync>(uri, zpb_commands::replyTime(REPLY_TIME_MS),
                                                                         {})) {}

    // Both attempts, once: a synchronous call and a wait for an asynchronous call's future.
    void tryBoth() {
        if (tried.exchange(true)) {
            return;
        }
        std::promise<Attempt> syncCall;
        syncCall.set_value(attempt([&] { return sync->Ping(); }));
        syncOutcome = syncCall.get_future();
        std::promise<Attempt> futureWait;
        futureWait.set_value(attempt([&] { return async->Ping().get(); }));
        waitOutcome = futureWait.get_future();
        done.set_value();
    }

    void expectRefusedAtOnce(const std::string& because) {
        ASSERT_EQ(done.get_future().wait_for(vorn_test::patient(std::chrono::seconds(10))), std::future_status::ready);
        for (auto* outcome : {&syncOutcome, &waitOutcome}) {
            const Attempt result = outcome->get();
            EXPECT_TRUE(result.refused) << result.text;
            EXPECT_NE(result.text.find(because), std::string::npos) << result.text;
            EXPECT_NE(result.text.find("asynchronous client"), std::string::npos) << result.text;
            EXPECT_LT(result.took, vorn_test::patient(milliseconds(REPLY_TIME_MS / 4)));
        }
    }

    std::unique_ptr<vornif::VornCmdsSync> sync;
    std::unique_ptr<vornif::VornCmdsAsync> async;
    std::atomic<bool> tried{false};
    std::future<Attempt> syncOutcome;
    std::future<Attempt> waitOutcome;
    std::promise<void> done;
};

std::shared_ptr<vornif::TelFunction> telFunction(dov::kiv::ps::Publisher<vornif::TelFunction>& publisher) {
    auto sample = publisher.createDataEntity();
    sample->setName("tel");
    sample->setActive(true);
    sample->setEnabled(true);
    sample->setStatus("ok");
    sample->setMessage("m");
    sample->setMessage_time("t");
    return sample;
}

TEST(CallsOnRuntimeThreads, FromASubscriptionCallbackFailAtOnceAndTheRestGoesOn) {
    Loopback service(std::make_shared<EchoServant>(), true);
    Callers callers(service.serverUri() + "/VornCmds");
    const std::string topic = "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/calls/tel";
    dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<vornif::TelFunction>(topic, {}, {});
    auto publisher = factory.getPublisher<vornif::TelFunction>(topic, {}, {});
    std::atomic<int> samples{0};
    auto subscription = subscriber->subscribeAsync(
        dov::kiv::ps::DataEventFilter<vornif::TelFunction>{},
        [&](dov::kiv::ps::Subscriber<vornif::TelFunction>&, const dov::kiv::ps::DataEvent<vornif::TelFunction>&) {
            ++samples;
            callers.tryBoth();
        });
    auto sample = telFunction(*publisher);
    ASSERT_TRUE(vorn_test::eventually([&] {
        publisher->publish(*sample, milliseconds(100));
        return samples.load() > 0;
    }));
    callers.expectRefusedAtOnce("subscription callbacks");

    // The runtime's thread was not held: samples and replies keep coming.
    const int before = samples.load();
    publisher->publish(*sample, milliseconds(1000));
    EXPECT_TRUE(vorn_test::eventually([&] { return samples.load() > before; }));
    EXPECT_NE(callers.sync->Ping(), "");
    EXPECT_NE(callers.async->Ping().get(), "");
}

TEST(CallsOnRuntimeThreads, FromAConnectionListenerFailAtOnceAndTheRestGoesOn) {
    // The clients come first, so that their listener hears the connection being made.
    const std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(zpb_commands::nextPort());
    Callers callers(serverUri + "/VornCmds");
    auto registration = callers.sync->registerConnectionListener([&](bool connected) {
        if (connected) {
            callers.tryBoth();
        }
    });
    auto server = dov::kiv::QemFactory().getKiv(serverUri)->createServer(serverUri, {});
    server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
    callers.expectRefusedAtOnce("connection listeners");

    EXPECT_NE(callers.sync->Ping(), "");
    EXPECT_NE(callers.async->Ping().get(), "");
}

// The callers name the service as it is served, or with its port written with leading zeros.
class FromAServant : public ::testing::TestWithParam<bool> {};

TEST_P(FromAServant, ToAServiceOfItsOwnProcessFailAtOnceAndTheRestGoesOn) {
    Loopback called(std::make_shared<EchoServant>(), true);
    std::string uri = called.serverUri();
    if (GetParam()) {
        uri.insert(uri.rfind(':') + 1, "00");
    }
    Callers callers(uri + "/VornCmds");
    Loopback calling(std::make_shared<EchoServant>([&](const std::string&, const std::string&) {
                         callers.tryBoth();
                         return std::string("served");
                     }),
                     true);
    auto client = calling.client<vornif::VornCmdsSync>(zpb_commands::patientReplyTime(REPLY_TIME_MS));
    const auto start = Clock::now();
    EXPECT_EQ(client->Ping(), "served");
    EXPECT_LT(Clock::now() - start, vorn_test::patient(milliseconds(REPLY_TIME_MS / 4)));
    callers.expectRefusedAtOnce("serves the process's services");

    EXPECT_NE(callers.sync->Ping(), "");
    EXPECT_NE(callers.async->Ping().get(), "");
}

INSTANTIATE_TEST_SUITE_P(CallsOnRuntimeThreads, FromAServant, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "portWithLeadingZeros" : "portAsServed";
                         });

} // namespace
