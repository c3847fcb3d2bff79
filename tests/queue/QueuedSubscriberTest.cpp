/*
 * Checks that QueuedSubscriber passes its operations on to the engine it holds, refuses them after
 * close, and shares the engine's lifetime with its subscriptions. LoopbackSubscriber stands in for
 * a transport: it feeds samples straight into the engine, and the tests then work through the
 * public operations.
 */
#include "EngineFixture.hpp"

#include <kiv/ps/queue/QueuedSubscriber.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

namespace queue_test {
namespace {

// A transport subscriber in miniature: it hands received samples to the engine.
class LoopbackSubscriber : public dov::kiv::ps::queue::QueuedSubscriber<Reading, ReadingImpl> {
public:
    using QueuedSubscriber::QueuedSubscriber;
    void receive(int value) { deliver(*impl, value); }
    // Returned as a weak pointer so that watching the engine does not keep it alive.
    std::weak_ptr<ReadingEngine> engine() const { return impl; }
};

// Counts the copies made of it, to see how callbacks are handed on.
struct CopyCounter {
    explicit CopyCounter(int* copies) : copies(copies) {}
    // All copies count into the same int through the pointer. Declaring this constructor also
    // suppresses the implicit move, so moving a CopyCounter counts as a copy too.
    CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
    void operator()(Subscriber<Reading>&) const {}
    int* copies;
};

TEST(QueuedSubscriber, ForwardsEveryOperationToItsEngine) {
    LoopbackSubscriber subscriber(deadlineQos(60'000));
    subscriber.receive(1);
    subscriber.receive(2);
    subscriber.receive(3);
    // Each read consumes one sample: 1 here, 2 by loanedRead and 3 by readDataEvents. The queue is
    // then empty, so the later poll can only deliver 4.
    EXPECT_EQ(values(subscriber.read(1)), std::vector<int>{1});
    ASSERT_NE(subscriber.loanedRead(), nullptr);
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    EXPECT_EQ(subscriber.readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 1U);
    EXPECT_EQ(subscriber.readInstance(ReadingImpl()), nullptr);
    EXPECT_NE(dynamic_cast<ReadingImpl*>(subscriber.createDataEntity().get()), nullptr);
    auto subscription = subscriber.subscribe(DataEventFilter<Reading>(),
                                             [](Subscriber<Reading>&, const DataEvent<Reading>&) {});
    subscriber.receive(4);
    EXPECT_EQ(subscriber.poll(0, milliseconds(0)), 1U);
}

TEST(QueuedSubscriber, ClosedSubscriberRefusesOperations) {
    LoopbackSubscriber subscriber(QosList{});
    subscriber.close();
    // Closing twice must not throw.
    subscriber.close();
    EXPECT_THROW(subscriber.read(0), dov::kiv::IllegalStateException);
    EXPECT_THROW(subscriber.poll(0, milliseconds(0)), dov::kiv::IllegalStateException);
    EXPECT_THROW(subscriber.createDataEntity(), dov::kiv::IllegalStateException);
    EXPECT_THROW(subscriber.subscribe(DataEventFilter<Reading>(),
                                      std::function<void(Subscriber<Reading>&, const DataEvent<Reading>&)>()),
                 dov::kiv::IllegalStateException);
}

TEST(QueuedSubscriber, HandsTheEngineACopyOfTheCallback) {
    LoopbackSubscriber subscriber(QosList{});
    int copies = 0;
    std::function<void(Subscriber<Reading>&)> callback(CopyCounter{&copies});
    // Wrapping the temporary in the std::function has already made copies, so counting starts
    // afresh here.
    copies = 0;
    auto subscription = subscriber.subscribeAsync(DataEventFilter<Reading>(), callback);
    // The facade's parameter, its copy for the engine, and the engine's copy into its predicate.
    EXPECT_EQ(copies, 2);
}

TEST(QueuedSubscriber, EngineLivesWhileASubscriptionIsHeld) {
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    std::weak_ptr<ReadingEngine> engine;
    {
        LoopbackSubscriber subscriber(QosList{});
        engine = subscriber.engine();
        subscription = subscriber.subscribeAsync(DataEventFilter<Reading>(),
                                                 std::function<void(Subscriber<Reading>&)>());
    }
    // The subscriber was destroyed with the block, so only the subscription still keeps the engine
    // alive, and resetting it releases the last reference.
    EXPECT_FALSE(engine.expired());
    subscription.reset();
    EXPECT_TRUE(engine.expired());
}

} // namespace
} // namespace queue_test
