/*
 * Sends samples of each entity type over loopback and checks that every way of reading returns the
 * values published. The fixture opens a queued subscriber, a most-recent-value subscriber and a
 * publisher on one address and warms them up. The test then walks through the kinds of read in
 * turn, with a new seed for each published sample so that a stale one is noticed. The steps share
 * one queue, so each must take its own sample out before the next begins.
 */
#include "LoopbackFixture.hpp"

#include <VornifZpbEntityCases.hpp>

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>

#include <gtest/gtest-spi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace zpbsubscribertest {
namespace {

using zpb_entities::EntityCase;

// Whether two samples hold the same values, without reporting their differences.
template <typename T>
bool same(const T& actual, const T& expected) {
    ::testing::TestPartResultArray differences;
    {
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &differences);
        // Failures raised here land in the array instead of failing the test, but only those from
        // this thread. The inner scope restores normal reporting before the count is taken.
        EntityCase<T>::expectSame(actual, expected);
    }
    return differences.size() == 0;
}

template <typename T>
class EndToEndTest : public ::testing::Test {
protected:
    // One port per topic type.
    // Below the kernel's range for client ports: a subscriber that connects before its
    // publisher binds could otherwise be given the publisher's port for its own end.
    static int port() {
        // The position in this list is the port offset: BlockArgs, at index 1, gets 23101.
        // Reordering the list moves ports, and types missing from it would share 23199.
        static const std::string names[] = {"StartGuidingArgs", "BlockArgs", "ApplyParamsArgs", "InjectDisturbanceArgs",
                                            "RecordTelemArgs", "TelFunction", "AOFunction", "VornStatusTel",
                                            "VornPerformanceTel", "VornPerformanceControl", "NetworkStreamStats",
                                            "VornNetworkPerformanceTel"};
        for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
            if (names[i] == EntityCase<T>::name) {
                return 23100 + i;
            }
        }
        return 23199;
    }

    // Needs the publisher to exist, since the entity comes from it. The same seed gives the same
    // values again, which the last step of the test relies on.
    std::shared_ptr<T> sample(unsigned seed) {
        auto entity = std::shared_ptr<T>(publisher->createDataEntity());
        EntityCase<T>::fill(*entity, seed);
        return entity;
    }

    void publish(const T& entity) { publisher->publish(entity, std::chrono::milliseconds(1000)); }

    void SetUp() override {
        const std::string uri = loopbackUri(port(), std::string("/e2e/") + EntityCase<T>::name);
        subscriber = factory.getSubscriber<T>(uri, {}, {});
        mrvSubscriber = factory.getMrvSubscriber<T>(uri, {}, {});
        publisher = factory.getPublisher<T>(uri, {}, {});
        // Comes last because sample(0) uses the publisher. Both subscribers take part, as each has
        // a connection of its own.
        warmUp(*publisher, *mrvSubscriber, *subscriber, *sample(0));
    }

    // Declared first and so destroyed last, after the subscribers and the publisher it handed out.
    dov::kiv::QemFactory factory;
    std::unique_ptr<dov::kiv::ps::Subscriber<T>> subscriber;
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<T>> mrvSubscriber;
    std::unique_ptr<dov::kiv::ps::Publisher<T>> publisher;
};

TYPED_TEST_SUITE(EndToEndTest, zpb_entities::AllEntityTypes);

TYPED_TEST(EndToEndTest, EveryKindOfReadReceivesWhatWasPublished) {
    using T = TypeParam;
    auto& subscriber = *this->subscriber;
    const dov::kiv::ps::DataEventFilter<T> anything;

    // read
    const auto first = this->sample(1);
    this->publish(*first);
    std::vector<std::shared_ptr<T>> read;
    ASSERT_TRUE(eventually([&] { return !(read = subscriber.read(1)).empty(); }));
    EntityCase<T>::expectSame(*read[0], *first);

    // loanedRead
    const auto second = this->sample(2);
    this->publish(*second);
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loan;
    ASSERT_TRUE(eventually([&] { return (loan = subscriber.loanedRead()) != nullptr; }));
    EntityCase<T>::expectSame(loan->getData(), *second);
    loan->close();

    // readDataEvents, waiting for the sample
    const auto third = this->sample(3);
    std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>> events;
    // Publishes from a second thread after 50 ms, so that the read below is normally already
    // waiting when the sample arrives.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        this->publish(*third);
    });
    const std::size_t appended = subscriber.readDataEvents(anything, events, 1, std::chrono::seconds(10));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    later.join();
    ASSERT_EQ(appended, 1u);
    ASSERT_TRUE(events[0]->hasValidData());
    EntityCase<T>::expectSame(*events[0]->getData(), *third);

    // poll, with a synchronous subscription
    {
        const auto fourth = this->sample(4);
        std::shared_ptr<T> polled;
        auto subscription = subscriber.subscribe(anything, [&](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>& event) {
            polled = event.getData();
        });
        this->publish(*fourth);
        // The callback runs inside poll, so polled can be checked straight afterwards without a
        // lock.
        ASSERT_EQ(subscriber.poll(1, std::chrono::seconds(10)), 1u);
        ASSERT_TRUE(polled);
        EntityCase<T>::expectSame(*polled, *fourth);
        subscription->close();
    }

    // asynchronous subscription: the sample goes to the callback, on the runtime's thread
    {
        const auto fifth = this->sample(5);
        std::promise<std::shared_ptr<T>> delivered;
        std::atomic<bool> once{false};
        auto subscription = subscriber.subscribeAsync(
            anything, [&](dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>& event) {
                // A promise takes a value only once and throws on a second try, so later calls are
                // ignored.
                if (!once.exchange(true)) {
                    delivered.set_value(event.getData());
                }
            });
        this->publish(*fifth);
        auto future = delivered.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EntityCase<T>::expectSame(*future.get(), *fifth);
        subscription->close();
        // The callback has consumed the sample. One left behind would also upset the count of
        // exactly one in the next step.
        EXPECT_TRUE(subscriber.read(0).empty());
    }

    // notifier: the sample stays queued for reading
    {
        const auto sixth = this->sample(6);
        std::atomic<int> notified{0};
        // This callback takes no event, only the subscriber, which is what makes it a notifier.
        auto subscription = subscriber.subscribeAsync(anything, [&](dov::kiv::ps::Subscriber<T>&) { ++notified; });
        this->publish(*sixth);
        ASSERT_TRUE(eventually([&] { return notified.load() > 0; }));
        subscription->close();
        const auto queued = subscriber.read(0);
        ASSERT_EQ(queued.size(), 1u);
        EntityCase<T>::expectSame(*queued[0], *sixth);
    }

    // most recent value: the last sample published, once its own subscription has caught up
    const auto last = this->sample(6);
    std::vector<std::shared_ptr<T>> recent;
    // Nothing new is published here: seed 6 rebuilds the values of the sixth sample. Until that
    // one arrives, an earlier sample may be returned, and same() lets the loop try again without
    // recording a failure.
    const bool caughtUp = eventually([&] {
        recent = this->mrvSubscriber->readMostRecent(std::chrono::milliseconds(0));
        return recent.size() == 1 && same(*recent[0], *last);
    });
    ASSERT_EQ(recent.size(), 1u);
    // On a timeout the comparison is repeated with normal reporting, so the log shows which values
    // differ.
    if (!caughtUp) {
        EntityCase<T>::expectSame(*recent[0], *last);
    }

    subscriber.close();
    this->mrvSubscriber->close();
    this->publisher->close();
}

} // namespace
} // namespace zpbsubscribertest
