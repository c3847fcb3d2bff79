// Many subscribers of one topic in one process, fed in bursts by a writer of the same
// participant (so that Fast DDS delivers inside the writer's write and the dispatch pool serves
// every subscriber's line of samples at once): each subscriber's callbacks see every sample,
// in the order written; a callback that blocks holds up its own subscriber only; a callback
// may close its own subscriber or another subscriber of the topic while the others go on.

#include "Subscriptions.hpp"

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

using QoSList = std::vector<std::shared_ptr<kps::qos::QoS>>;

struct FanScene {
    std::string name;
    std::size_t subscribers;
    uint32_t samples;
    // The first `blocked` subscribers' callbacks wait, from their first sample on, until every
    // other subscriber has seen every sample.
    std::size_t blocked = 0;
    // When not negative: subscriber 0 closes itself from its callback of this sample, and
    // subscriber 1 closes subscriber 2 from its own callback of it.
    int closeAt = -1;
};

void PrintTo(const FanScene& scene, std::ostream* out) { *out << scene.name; }

// Whether `values` are 0, 1, 2, ... in that order, and how many.
::testing::AssertionResult inOrderFromZero(const std::vector<uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != i) {
            return ::testing::AssertionFailure() << "sample " << i << " is " << values[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Opened once: the callbacks that wait for it go on.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, vorn_test::patient(std::chrono::milliseconds(30000)), [this] { return open; });
    }
    void openUp() {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

class ManySubscribersOfOneTopic : public ::testing::TestWithParam<FanScene> {};

TEST_P(ManySubscribersOfOneTopic, EachSeesEverySampleInOrder) {
    const auto& scene = GetParam();
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    KeyedWriter keyed{participant, "fan"};
    Gate gate;
    std::atomic<int> closes{0};
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<std::unique_ptr<kps::Subscription>> handles;
    // Lets the blocked callbacks go before the handles' closes wait for them, also when an
    // assertion ends the test early.
    struct Opener {
        Gate& gate;
        ~Opener() { gate.openUp(); }
    } opener{gate};
    for (std::size_t i = 0; i < scene.subscribers; ++i) {
        subscribers.push_back(
            std::make_shared<Subscriber>(domain.uri("fan"), QoSList{}, dov::kiv::Kiv::Properties{}, participant));
        seen.push_back(std::make_unique<Seen>());
    }
    for (std::size_t i = 0; i < scene.subscribers; ++i) {
        handles.push_back(subscribers[i]->subscribeAsync(
            Filter(), [&, i](kps::Subscriber<KeyedSample>& own, const kps::DataEvent<KeyedSample>& event) {
                const auto value = static_cast<uint32_t>(event.getData()->getValue());
                seen[i]->add(value);
                if (i < scene.blocked) {
                    gate.pass();
                }
                if (scene.closeAt >= 0 && value == static_cast<uint32_t>(scene.closeAt)) {
                    if (i == 0) {
                        own.close();
                        ++closes;
                    } else if (i == 1) {
                        subscribers[2]->close();
                        ++closes;
                    }
                }
            }));
    }
    ASSERT_TRUE(keyed.matched(static_cast<int32_t>(scene.subscribers)));
    const auto closedBy = [&](std::size_t i) { return scene.closeAt >= 0 && (i == 0 || i == 2); };
    // In bursts, each seen by every subscriber that goes on before the next: a reader holds
    // at most 400 samples of an instance (Fast DDS's default), and one whose subscriber lags
    // further behind the writer drops the newest.
    constexpr uint32_t burst = 200;
    for (uint32_t written = 0; written < scene.samples;) {
        for (const uint32_t end = std::min(written + burst, scene.samples); written < end; ++written) {
            ASSERT_EQ(keyed.write(1, written), fdds::RETCODE_OK);
        }
        for (std::size_t i = scene.blocked; i < scene.subscribers; ++i) {
            if (!closedBy(i)) {
                ASSERT_TRUE(seen[i]->waitFor(written))
                    << "subscriber " << i << " saw " << seen[i]->valuesNow().size() << " of " << written
                    << " while " << scene.blocked << " callbacks were blocked";
            }
        }
    }
    for (std::size_t i = 0; i < scene.blocked; ++i) {
        EXPECT_EQ(seen[i]->valuesNow().size(), 1u) << "subscriber " << i << " went on while its callback blocked";
    }
    gate.openUp();
    if (scene.closeAt >= 0) {
        ASSERT_TRUE(vorn_test::eventually([&] { return closes.load() == 2; }));
    }
    for (std::size_t i = 0; i < scene.subscribers; ++i) {
        if (!closedBy(i)) {
            ASSERT_TRUE(seen[i]->waitFor(scene.samples)) << "subscriber " << i;
        }
        const auto values = seen[i]->valuesNow();
        EXPECT_TRUE(inOrderFromZero(values)) << "subscriber " << i;
        if (!closedBy(i)) {
            EXPECT_EQ(values.size(), scene.samples) << "subscriber " << i;
        }
    }
    // A subscriber that closed itself from its callback of a sample sees no later one.
    if (scene.closeAt >= 0) {
        EXPECT_EQ(seen[0]->valuesNow().size(), static_cast<std::size_t>(scene.closeAt) + 1);
    }
    handles.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ManySubscribersOfOneTopic,
    ::testing::Values(FanScene{"Two", 2, 2000}, FanScene{"Sixteen", 16, 2000}, FanScene{"SixtyFour", 64, 500},
                      FanScene{"SixteenWithOneBlocked", 16, 300, 1}, FanScene{"SixteenWithThreeBlocked", 16, 300, 3},
                      FanScene{"SixteenClosingOwnAndAnother", 16, 1000, 0, 300}),
    [](const auto& scene) { return scene.param.name; });

} // namespace
} // namespace vorn::test::dds
