// A close ends every wait under way in the closed subscriber at once, bounded or not: a read or
// poll returns what it has taken or delivered, a most-recent read fails as on a closed
// subscriber.

#include "EngineFixture.hpp"

#include <kiv/ps/queue/MapMrvSubscriber.hpp>

#include <dov/kiv/KivException.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace queue_test {
namespace {

using Clock = std::chrono::steady_clock;
using Probe = EngineProbe<Reading, ReadingImpl>;

// A wait set up in a subscriber: `wait` runs it and tells what it returned or threw,
// `waiting` becomes ready once it waits (or is about to), `close` closes the subscriber.
struct Waiting {
    std::function<std::string()> wait;
    std::shared_future<void> waiting;
    std::function<void()> close;
};

// Each wait first takes or delivers the one sample queued before it, then waits for more.
Waiting readDataEvents(milliseconds timeout) {
    auto engine = std::make_shared<Probe>(QosList{});
    auto started = std::make_shared<std::promise<void>>();
    engine->beforeWait = [started] { started->set_value(); };
    deliver(*engine, 1);
    return {[engine, timeout] {
                std::vector<std::shared_ptr<DataEvent<Reading>>> events;
                return std::to_string(engine->readDataEvents(DataEventFilter<Reading>(), events, 5, timeout));
            },
            started->get_future().share(), [engine] { engine->close(); }};
}

Waiting poll(milliseconds timeout) {
    auto engine = std::make_shared<Probe>(QosList{});
    auto started = std::make_shared<std::promise<void>>();
    engine->beforeWait = [started] { started->set_value(); };
    auto subscription = std::shared_ptr<dov::kiv::ps::Subscription>(
        engine->subscribe(DataEventFilter<Reading>(), [](Subscriber<Reading>&, const DataEvent<Reading>&) {}));
    deliver(*engine, 1);
    return {[engine, subscription, timeout] { return std::to_string(engine->poll(5, timeout)); },
            started->get_future().share(), [engine] { engine->close(); }};
}

class StoringMrv : public dov::kiv::ps::queue::MapMrvSubscriber<Reading, ReadingImpl> {
public:
    using MapMrvSubscriber::storeValue;
};

// No seam tells when the read sleeps: a close that comes first is refused alike.
Waiting readMostRecent(milliseconds timeout) {
    auto mrv = std::make_shared<StoringMrv>();
    mrv->storeValue(std::make_shared<ReadingImpl>(1));
    std::promise<void> started;
    started.set_value();
    return {[mrv, timeout] {
                try {
                    return std::to_string(mrv->readMostRecent(timeout).size());
                } catch (const dov::kiv::IllegalStateException& e) {
                    return std::string("closed: ") + e.what();
                }
            },
            started.get_future().share(), [mrv] {
                std::this_thread::sleep_for(milliseconds(100));
                mrv->close();
            }};
}

struct WaitCase {
    const char* name;
    Waiting (*make)(milliseconds);
    milliseconds timeout;
    std::string outcome;
};

void PrintTo(const WaitCase& value, std::ostream* os) { *os << value.name; }

class CloseEndsWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CloseEndsWaits, AtOnceWithTheClosedSubscribersResult) {
    Waiting waiting = GetParam().make(GetParam().timeout);
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::thread waiter([wait = waiting.wait, outcome] { outcome->set_value(wait()); });
    ASSERT_EQ(waiting.waiting.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
    waiting.close();
    const auto closed = Clock::now();
    auto result = outcome->get_future();
    if (result.wait_for(vorn_test::patient(std::chrono::seconds(2))) != std::future_status::ready) {
        // Left to its time-out, or for ever; the waiter holds what it uses.
        waiter.detach();
        FAIL() << "the wait went on after the close";
    }
    waiter.join();
    EXPECT_EQ(result.get(), GetParam().outcome);
    EXPECT_LT(Clock::now() - closed, vorn_test::patient(milliseconds(1000)));
}

constexpr milliseconds tenSeconds{10000};
constexpr milliseconds forever = milliseconds::max();
// Within what the clock can count, beyond what any wait lasts.
constexpr milliseconds century{3153600000000};

INSTANTIATE_TEST_SUITE_P(
    WaitKinds, CloseEndsWaits,
    ::testing::Values(WaitCase{"ReadDataEvents", &readDataEvents, tenSeconds, "1"},
                      WaitCase{"ReadDataEventsWithoutEnd", &readDataEvents, forever, "1"},
                      WaitCase{"Poll", &poll, tenSeconds, "1"},
                      WaitCase{"PollWithoutEnd", &poll, forever, "1"},
                      WaitCase{"ReadMostRecent", &readMostRecent, tenSeconds, "closed: ZpbMrvSubscriber already closed"},
                      WaitCase{"ReadMostRecentWithoutEnd", &readMostRecent, forever,
                               "closed: ZpbMrvSubscriber already closed"},
                      WaitCase{"ReadDataEventsForACentury", &readDataEvents, century, "1"},
                      WaitCase{"PollForACentury", &poll, century, "1"},
                      WaitCase{"ReadMostRecentForACentury", &readMostRecent, century,
                               "closed: ZpbMrvSubscriber already closed"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// A subscriber closed and let go of while a read waits stays alive until the read has ended.
TEST(CloseEndsWaitsDrop, SubscriberDroppedAfterTheCloseOutlivesTheWait) {
    auto engine = std::make_shared<Probe>(QosList{});
    std::promise<void> started;
    engine->beforeWait = [&started] { started.set_value(); };
    auto taken = std::make_shared<std::promise<std::size_t>>();
    std::thread reader([raw = engine.get(), taken] {
        std::vector<std::shared_ptr<DataEvent<Reading>>> events;
        taken->set_value(raw->readDataEvents(DataEventFilter<Reading>(), events, 5, milliseconds::max()));
    });
    started.get_future().wait();
    engine->close();
    engine.reset();
    auto result = taken->get_future();
    if (result.wait_for(vorn_test::patient(std::chrono::seconds(2))) != std::future_status::ready) {
        reader.detach();
        FAIL() << "the wait went on after the close";
    }
    reader.join();
    EXPECT_EQ(result.get(), 0U);
}

} // namespace
} // namespace queue_test
