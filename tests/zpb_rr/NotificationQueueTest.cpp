// The connection listeners of a client: when they are destroyed, and which ones a
// notification reaches after others were dropped.

#include <kiv/zpb/detail/rr/NotificationQueue.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = dov::kiv::rr::details::NotificationQueue<std::function<void(bool)>>;

// Held only by one listener. Its destruction stands for a Python listener's, which waits for
// the interpreter lock: here it waits for another thread that adds a listener to the same
// queue, as a Python thread holding that lock would. Destroyed under the queue's lock, the
// other thread could not finish.
class DestructionProbe {
public:
    DestructionProbe(std::shared_ptr<Queue> queue, bool& othersCouldAdd)
        : m_queue(std::move(queue)), m_othersCouldAdd(othersCouldAdd) {}

    ~DestructionProbe() {
        std::promise<void> added;
        std::future<void> done = added.get_future();
        std::thread other([queue = m_queue, &added] {
            queue->add([](bool) {});
            added.set_value();
        });
        m_othersCouldAdd = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        other.join();
    }

    DestructionProbe(const DestructionProbe&) = delete;
    DestructionProbe& operator=(const DestructionProbe&) = delete;

private:
    std::shared_ptr<Queue> m_queue;
    bool& m_othersCouldAdd;
};

struct DropCase {
    const char* name;
    // Lets go of the listener that `remove` removes; the probe must be gone afterwards.
    std::function<void(Queue& queue, const std::function<void()>& remove)> drop;
};

std::ostream& operator<<(std::ostream& out, const DropCase& c) { return out << c.name; }

class ListenerDestruction : public ::testing::TestWithParam<DropCase> {};

TEST_P(ListenerDestruction, LeavesTheQueueOpenToOtherThreads) {
    auto queue = std::make_shared<Queue>();
    bool othersCouldAdd = false;
    std::weak_ptr<DestructionProbe> watched;
    std::function<void()> remove;
    {
        auto probe = std::make_shared<DestructionProbe>(queue, othersCouldAdd);
        watched = probe;
        remove = queue->add([probe = std::move(probe)](bool) {});
    }
    GetParam().drop(*queue, remove);
    ASSERT_TRUE(watched.expired());
    EXPECT_TRUE(othersCouldAdd);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerDestruction,
    ::testing::Values(DropCase{"RemovedBeforeAnyNotification",
                               [](Queue&, const std::function<void()>& remove) { remove(); }},
                      DropCase{"RemovedWhileActive",
                               [](Queue& queue, const std::function<void()>& remove) {
                                   queue.visit(true);
                                   remove();
                                   queue.visit(false);
                               }},
                      DropCase{"Cleared",
                               [](Queue& queue, const std::function<void()>&) {
                                   queue.visit(true);
                                   queue.clear();
                               }}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST(NotificationQueue, AListenerAddedAfterAnUnseenOneWasRemovedIsNotified) {
    auto queue = std::make_shared<Queue>();
    // Several rounds, so that a new listener takes the place a removed one had.
    for (int round = 0; round < 8; ++round) {
        auto removeUnseen = queue->add([](bool) {});
        removeUnseen();
        std::vector<bool> heard;
        auto removeHeard = queue->add([&heard](bool connected) { heard.push_back(connected); });
        queue->visit(true);
        EXPECT_EQ(heard, std::vector<bool>{true}) << "round " << round;
        removeHeard();
    }
}

TEST(NotificationQueue, ARemovedListenerIsNotNotifiedAgain) {
    auto queue = std::make_shared<Queue>();
    int calls = 0;
    auto remove = queue->add([&calls](bool) { ++calls; });
    queue->visit(true);
    remove();
    queue->visit(false);
    EXPECT_EQ(calls, 1);
}

} // namespace
