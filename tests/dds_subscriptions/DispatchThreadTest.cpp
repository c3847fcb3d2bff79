// The dispatch thread of a subscriber closed from one of its callbacks is kept to be joined
// later; when it cannot be kept (no memory for the list), the close lets it run to its end
// instead of destroying a thread that still runs. The program's allocations are refused on
// request (AllocationProbe).

#include <AllocationProbe.hpp>

#include <kiv/dds/detail/ps/CallbackScope.hpp>
#include <kiv/dds/detail/ps/subscriptionListener.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

namespace ps = dov::kiv::dds::detail::ps;

// What the listener dispatches to.
struct Served {
    std::atomic<int> notices{0};
    void onDataAvailable() { ++notices; }
};

TEST(DispatchThread, OfASubscriberClosedFromACallbackSurvivesARefusedAllocation) {
    ps::SubscriptionReaderListener<Served> listener;
    const auto served = std::make_shared<Served>();
    listener.start(served);
    // Made first, so that the allocation refused is the one that would keep the thread.
    ps::EndingThreads::instance();
    {
        const ps::CallbackScope callback;
        vorn_test::failNextAllocationOnThisThread();
        listener.stop();
    }
    // The process goes on: neither the close nor the thread's end has ended it.
    listener.on_data_available(nullptr);
    EXPECT_EQ(served->notices.load(), 0);
}

} // namespace
