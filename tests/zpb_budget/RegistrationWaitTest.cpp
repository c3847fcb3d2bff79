// An entity waits for the runtime's poller to make its sockets, then for its registration
// event: the two waits together stay within the entity's one bound of five seconds.

#include <Loopback.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/ApplyParamsArgs.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

// Holds up the runtime's poller thread with a posted callback, then asks a factory for an entity
// and checks both the refusal it gets and how long that took. The test body runs once for each row
// of a table of entity kinds. The callback and the test share a mutex, a condition variable and
// two flags: one tells the test that the poller is held, the other lets the poller go. The entity
// must be requested between the two.
struct Entity {
    const char* name;
    // Asks the factory for the entity at the URI of `port`.
    std::function<void(const dov::kiv::QemFactory&, int port)> make;
    // Compared whole with the exception's text, so a changed wording in the library must be
    // changed here too.
    const char* refusal;
};

const Entity ENTITIES[] = {
    {"subscriber",
     [](const dov::kiv::QemFactory& factory, int port) {
         factory.getSubscriber<vornif::ApplyParamsArgs>("zpb.ps://127.0.0.1:" + std::to_string(port) + "/wait", {}, {});
     },
     "ZpbSubscriber did not receive it's subscription socket"},
    {"mrv_subscriber",
     [](const dov::kiv::QemFactory& factory, int port) {
         factory.getMrvSubscriber<vornif::ApplyParamsArgs>("zpb.ps://127.0.0.1:" + std::to_string(port) + "/wait", {},
                                                           {});
     },
     "ZpbMrvSubscriber did not receive it's subscription socket"},
    {"client",
     [](const dov::kiv::QemFactory& factory, int port) {
         factory.getClient<vornif::VornCmdsSync>("zpb.rr://127.0.0.1:" + std::to_string(port) + "/VornCmds", {}, {});
     },
     "ClientAsyncImpl did not receive registered event"},
};

class RegistrationWait : public ::testing::TestWithParam<Entity> {};

TEST_P(RegistrationWait, WithThePollerHeldUpEndsWithinTheEntitysBound) {
    const dov::kiv::QemFactory factory;
    const int port = zpb_commands::nextPort();
    auto runtime = std::dynamic_pointer_cast<dov::kiv::zpb::detail::ZpbKiv>(
        factory.getKiv("zpb.ps://127.0.0.1:" + std::to_string(port) + "/wait"));
    ASSERT_NE(runtime, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    runtime->postPolling([&] {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test see the flag set above. The 20 seconds
        // outlast the 8.5 allowed below, yet end the hold if no release comes.
        changed.wait_for(lock, 20s, [&] { return released; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
    }

    const auto start = std::chrono::steady_clock::now();
    // Stays empty when the factory throws nothing, which then fails the comparison below.
    std::string refusal;
    try {
        GetParam().make(factory, port);
    } catch (const dov::kiv::KivException& e) {
        refusal = e.what();
    }
    // Taken before the release, so that only the factory's call is measured.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(refusal, GetParam().refusal);
    // Not the ten seconds of the two waits one after the other.
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 8500);
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, hence mrv_subscriber.
INSTANTIATE_TEST_SUITE_P(Entities, RegistrationWait, ::testing::ValuesIn(ENTITIES),
                         [](const ::testing::TestParamInfo<Entity>& info) { return std::string(info.param.name); });

} // namespace
