// The connection listeners of a client: when they are destroyed, and that a removed one is
// not called again.

#include <kiv/zpb/src/NotificationQueue.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using Queue = dov::kiv::zpb::detail::rr::NotificationQueue;

// Held only by one listener. Its destruction stands for a Python listener's, which waits for
// the interpreter lock: here it waits for another thread that adds a listener to the same
// queue, as a Python thread holding that lock would. Destroyed under the queue's lock, the
// other thread could not finish.
// The other thread is joined by the test once the queue has let go of its lock.
class DestructionProbe {
public:
    DestructionProbe(std::shared_ptr<Queue> queue, bool& othersCouldAdd, std::thread& other)
        : m_queue(std::move(queue)), m_othersCouldAdd(othersCouldAdd), m_other(other) {}

    ~DestructionProbe() {
        auto added = std::make_shared<std::promise<void>>();
        std::future<void> done = added->get_future();
        m_other = std::thread([queue = m_queue, added] {
            queue->add([](bool) {});
            added->set_value();
        });
        m_othersCouldAdd = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    }

    DestructionProbe(const DestructionProbe&) = delete;
    DestructionProbe& operator=(const DestructionProbe&) = delete;

private:
    std::shared_ptr<Queue> m_queue;
    bool& m_othersCouldAdd;
    std::thread& m_other;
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
    std::thread other;
    std::weak_ptr<DestructionProbe> watched;
    std::function<void()> remove;
    {
        auto probe = std::make_shared<DestructionProbe>(queue, othersCouldAdd, other);
        watched = probe;
        remove = queue->add([probe = std::move(probe)](bool) {});
    }
    GetParam().drop(*queue, remove);
    ASSERT_TRUE(watched.expired());
    other.join();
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
