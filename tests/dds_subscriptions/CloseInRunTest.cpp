// A close from a callback while more samples wait in the same run (CloseInRun.hpp), on the DDS
// subscriber fed by a plain writer of the same process: the samples wait in the reader until
// one more, written once the subscriptions are made, starts a dispatch that finds them all,
// or a poll takes them.

#include "CallbackRule.hpp"

#include <CloseInRun.hpp>

#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vorn::test::dds {
namespace {

class KeyedRunScene {
public:
    using Type = KeyedSample;

    KeyedRunScene()
        : participant(domain.participant()),
          keyed(participant, "closeinrun"),
          subscriberOwned(std::make_shared<Subscriber>(domain.uri("closeinrun"), QoSList{},
                                                       dov::kiv::Kiv::Properties{}, participant)) {
        EXPECT_TRUE(keyed.matched());
    }

    kps::Subscriber<Type>& subscriber() { return *subscriberOwned; }

    // The first sample of the scene is of sensor 1, every other one of sensor 2. The first
    // samples, written before any subscription, wait in the reader; later ones are taken as
    // they come by the asynchronous subscriptions' dispatch, if any.
    void queue(int count) {
        const bool first = written == 0;
        for (int i = 0; i < count; ++i) {
            write();
        }
        if (first) {
            EXPECT_TRUE(vorn_test::eventually([&] {
                return subscriberOwned->dataReader()->get_unread_count() >= static_cast<uint64_t>(count);
            }));
        }
    }

    void deliver(vorn_test::RunKind kind, const std::function<bool()>& started) {
        if (kind == vorn_test::RunKind::Poll) {
            subscriberOwned->poll(0, 200ms);
            return;
        }
        write();
        EXPECT_TRUE(vorn_test::eventually(started));
        // Long enough for the rest of the dispatch to show.
        std::this_thread::sleep_for(200ms);
    }

    kps::DataEventFilter<Type> first() { return filterOf(InstanceState::ANY, {}, sensor(1)); }
    kps::DataEventFilter<Type> rest() { return filterOf(InstanceState::ANY, {}, sensor(2)); }

private:
    void write() {
        const uint32_t sensor = written++ == 0 ? 1 : 2;
        EXPECT_EQ(keyed.write(sensor, written), fdds::RETCODE_OK);
    }

    std::shared_ptr<Type> sensor(uint32_t id) {
        auto key = subscriberOwned->createDataEntity();
        key->setSensor(id);
        return key;
    }

    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant;
    KeyedWriter keyed;
    std::shared_ptr<Subscriber> subscriberOwned;
    int written = 0;
};

class DdsSubscriberCloseInRun : public ::testing::TestWithParam<vorn_test::CloseInRunCase> {};

TEST_P(DdsSubscriberCloseInRun, NoCallbackStartsAfterTheCloseReturned) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    KeyedRunScene scene;
    vorn_test::expectNoCallbackAfterCloseInRun(scene, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, DdsSubscriberCloseInRun, ::testing::ValuesIn(vorn_test::CLOSE_IN_RUN_CASES),
                         vorn_test::closeInRunName);

} // namespace
} // namespace vorn::test::dds
