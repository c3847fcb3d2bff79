// What an asynchronous subscription does not take stays with the subscriber: samples that no
// asynchronous filter accepts are left to the subscriber's reads and polls, within its
// reader's history, and notifiers no longer hide samples from the asynchronous subscriptions.
// A subscriber of the keyed test type from QemFactory, fed by a plain Fast DDS writer on the
// same participant.

#include "Recorded.hpp"

#include <EventFilters.hpp>
#include <FastDdsWriter.hpp>

#include <ddsimpl/ddskeyed/SensorReading.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace fdds = eprosima::fastdds::dds;
namespace kps = dov::kiv::ps;
using Reading = ::ddskeyed::SensorReading;
using ReadingImpl = generated::ddsimpl::ddskeyed::SensorReading;
using ReadingSample = generated::dds_::ddskeyed::SensorReading;
using Subscriber = kps::Subscriber<Reading>;
using Filter = kps::DataEventFilter<Reading>;
constexpr auto filterOf = vorn_test::filterOf<Reading>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<Reading>>>;
using kps::InstanceEvent;
using kps::InstanceState;
using namespace std::chrono_literals;

// The values of the readings, in order.
std::vector<double> valuesOf(const std::vector<std::shared_ptr<Reading>>& readings) {
    std::vector<double> values;
    for (const auto& reading : readings) {
        values.push_back(reading->getValue());
    }
    return values;
}

// The values of the readings a callback saw.
using Seen = Recorded<double>;

class HeldBack : public ::testing::Test {
protected:
    void TearDown() override {
        if (subscriber) {
            subscriber->close();
        }
        subscriber.reset();
        writer.reset();
    }

    // The subscriber from QemFactory and a reliable writer that it has matched.
    void open(const dov::kiv::Kiv::Properties& properties = {}) {
        subscriber = factory.getSubscriber<Reading>(uri, {}, properties);
        ASSERT_TRUE(subscriber);
        // On the subscriber's participant, sharing its topic.
        writer = std::make_unique<vorn_test::FastDdsWriter<ReadingSample>>(
            participant, "readings", fdds::TypeSupport(new ReadingImpl::DdsPubSubType()));
        ASSERT_TRUE(writer->matched());
    }

    void write(uint32_t sensor, double value) {
        ReadingSample sample{sensor, value, "r"};
        ASSERT_EQ(writer->write(sample), fdds::RETCODE_OK);
    }

    // An asynchronous subscription to the first sample of every sensor: its callback for a new
    // sensor tells that the listener has dealt with everything written before.
    std::unique_ptr<kps::Subscription> subscribeToNewSensors(Seen& seen) {
        return subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                          [&seen](Subscriber&, const kps::DataEvent<Reading>& event) {
                                              seen.add(event.getData()->getValue());
                                          });
    }

public:
    std::shared_ptr<Reading> keyOfSensor(uint32_t sensor) {
        auto key = subscriber->createDataEntity();
        key->setSensor(sensor);
        return key;
    }

protected:
    dov::kiv::testing::TestDomain domain;
    std::string uri = domain.uri("readings");
    dov::kiv::QemFactory factory;
    std::shared_ptr<fdds::DomainParticipant> participant = domain.participant();
    std::shared_ptr<Subscriber> subscriber;
    std::unique_ptr<vorn_test::FastDdsWriter<ReadingSample>> writer;
};

// How a read path of the subscriber gives back what sensor 1 holds.
struct ReadPath {
    const char* name;
    std::function<std::vector<double>(HeldBack&, Subscriber&)> read;
    // Whether the path gives every waiting sample or the first only.
    bool all;
};

class HeldBackReads : public HeldBack, public ::testing::WithParamInterface<ReadPath> {};

// readDataEvents with a filter of the state, a count limit and a time-out, which must give both
// samples.
ReadPath dataEvents(const char* name, InstanceState state, std::size_t limit, std::chrono::milliseconds timeout) {
    return {name,
            [=](HeldBack&, Subscriber& s) {
                Events events;
                EXPECT_EQ(s.readDataEvents(filterOf(state), events, limit, timeout), 2u);
                std::vector<double> values;
                for (const auto& event : events) {
                    values.push_back(event->getData()->getValue());
                }
                return values;
            },
            true};
}

const ReadPath readPaths[] = {
    {"Read", [](HeldBack&, Subscriber& s) { return valuesOf(s.read(0)); }, true},
    {"ReadOfOne", [](HeldBack&, Subscriber& s) { return valuesOf(s.read(1)); }, false},
    {"ReadInstance",
     [](HeldBack& test, Subscriber& s) {
         const auto got = s.readInstance(*test.keyOfSensor(1));
         return got ? std::vector<double>{got->getValue()} : std::vector<double>{};
     },
     false},
    {"LoanedRead",
     [](HeldBack&, Subscriber& s) {
         const auto loan = s.loanedRead();
         return loan ? std::vector<double>{loan->getData().getValue()} : std::vector<double>{};
     },
     false},
    {"LoanedReadInstance",
     [](HeldBack& test, Subscriber& s) {
         const auto loan = s.loanedReadInstance(*test.keyOfSensor(1));
         return loan ? std::vector<double>{loan->getData().getValue()} : std::vector<double>{};
     },
     false},
    {"Poll",
     [](HeldBack&, Subscriber& s) {
         std::vector<double> values;
         auto updates = s.subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                    [&values](Subscriber&, const kps::DataEvent<Reading>& event) {
                                        values.push_back(event.getData()->getValue());
                                    });
         EXPECT_EQ(s.poll(0, 20ms), 2u);
         return values;
     },
     true},
    dataEvents("ReadDataEventsAtOnce", InstanceState::ANY, 0, 0ms),
    dataEvents("ReadDataEventsUntilTheTimeout", InstanceState::ALIVE, 0, 50ms),
    dataEvents("ReadDataEventsWaitingForACount", InstanceState::ALIVE, 2, 5000ms),
};

TEST_P(HeldBackReads, ReturnSamplesThatNoAsynchronousFilterAccepted) {
    open();
    Seen fresh;
    auto subscription = subscribeToNewSensors(fresh);
    write(1, 0.5);
    // Updates of a known sensor: the asynchronous filter takes none of them.
    write(1, 1.5);
    write(1, 2.5);
    write(2, 0.5);
    ASSERT_TRUE(fresh.waitFor(2));
    EXPECT_EQ(fresh.now(), (std::vector<double>{0.5, 0.5}));

    const auto values = GetParam().read(*this, *subscriber);
    if (GetParam().all) {
        EXPECT_EQ(values, (std::vector<double>{1.5, 2.5}));
    } else {
        EXPECT_EQ(values, (std::vector<double>{1.5}));
        // The rest is still there, after it.
        EXPECT_EQ(valuesOf(subscriber->read(0)), (std::vector<double>{2.5}));
    }
    EXPECT_TRUE(subscriber->read(0).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryReadPath, HeldBackReads, ::testing::ValuesIn(readPaths),
                         [](const ::testing::TestParamInfo<ReadPath>& info) { return info.param.name; });

// The listener holds a sample back while a wait for it is under way: the wait ends with it.
TEST_F(HeldBack, AWaitUnderWayEndsWhenASampleIsHeldBack) {
    open();
    Seen fresh;
    auto subscription = subscribeToNewSensors(fresh);
    write(1, 0.5);
    ASSERT_TRUE(fresh.waitFor(1));
    std::thread writing([&] {
        std::this_thread::sleep_for(100ms);
        write(1, 1.5);
    });
    Events events;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ALIVE), events, 1, 5000ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    writing.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getData()->getValue(), 1.5);
}

TEST_F(HeldBack, NotifierAndAsynchronousSubscriptionBothSeeEverySample) {
    open();
    Seen updates;
    std::atomic<int> told{0};
    auto notifier = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                               [&told](Subscriber&) { ++told; });
    auto listener = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                               [&updates](Subscriber&, const kps::DataEvent<Reading>& event) {
                                                   updates.add(event.getData()->getValue());
                                               });
    std::vector<double> written;
    for (int i = 0; i < 20; ++i) {
        write(1, i);
        written.push_back(i);
    }
    ASSERT_TRUE(updates.waitFor(19));
    EXPECT_EQ(updates.now(), std::vector<double>(written.begin() + 1, written.end()));
    // The notifiers are told once the asynchronous subscriptions have been served.
    for (int i = 0; i < 500 && told.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(told.load(), 1);
    // The sample the notifier was told of waits for the subscriber's reads.
    EXPECT_EQ(valuesOf(subscriber->read(0)), (std::vector<double>{0}));
}

TEST_F(HeldBack, KeepLastKeepsTheNewestSamplesOfEachInstanceAndLogsTheDrops) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    open({{"dds.qos.profile.file", VORN_SUBSCRIPTION_PROFILES}, {"dds.qos.profile.library", "keeplast"}});
    Seen fresh;
    auto subscription = subscribeToNewSensors(fresh);
    write(1, 0);
    write(2, 0);
    ASSERT_TRUE(fresh.waitFor(2));
    // One update of each sensor at a time, each followed by a new sensor whose delivery tells
    // that the listener has held the updates back: the reader's own history never fills.
    for (int i = 1; i <= 5; ++i) {
        write(1, i);
        write(2, 10 + i);
        write(100 + i, 0);
        ASSERT_TRUE(fresh.waitFor(2 + i));
    }
    std::map<uint32_t, std::vector<double>> bySensor;
    for (const auto& reading : subscriber->read(0)) {
        bySensor[reading->getSensor()].push_back(reading->getValue());
    }
    EXPECT_EQ(bySensor, (std::map<uint32_t, std::vector<double>>{{1, {3, 4, 5}}, {2, {13, 14, 15}}}));
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "dropped:1 Uri:" + uri));
}

// The listener holding samples back, reads of every kind taking them and a close, at once.
TEST_F(HeldBack, DispatchReadsAndCloseRaceSafely) {
    open();
    std::atomic<bool> running{true};
    std::atomic<int> told{0};
    Seen fresh;
    auto subscription = subscribeToNewSensors(fresh);
    auto notifier = subscriber->subscribeAsync(filterOf(InstanceState::NOT_ALIVE), [&told](Subscriber&) { ++told; });
    std::thread writing([&] {
        for (uint32_t i = 0; running; ++i) {
            ReadingSample sample{i % 8, static_cast<double>(i), "r"};
            writer->write(sample);
            if (i % 16 == 15) {
                writer->dispose(sample);
            }
            std::this_thread::sleep_for(200us);
        }
    });
    const auto reading = [&](const std::function<void()>& read) {
        return std::thread([&, read] {
            try {
                while (running) {
                    read();
                }
            } catch (const dov::kiv::IllegalStateException&) {
                // closed under the read
            }
        });
    };
    std::vector<std::thread> readers;
    readers.push_back(reading([&] { subscriber->read(3); }));
    readers.push_back(reading([&] {
        auto loan = subscriber->loanedRead();
        try {
            subscriber->readInstance(*keyOfSensor(1));
        } catch (const dov::kiv::IllegalStateException&) {
            throw;
        } catch (const std::runtime_error&) {
            // a disposed sensor whose samples are all taken is no instance of the reader's
        }
    }));
    readers.push_back(reading([&] { subscriber->poll(0, 2ms); }));
    readers.push_back(reading([&] {
        Events events;
        subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 2, 3ms);
    }));
    std::this_thread::sleep_for(300ms);
    subscriber->close();
    running = false;
    for (auto& thread : readers) {
        thread.join();
    }
    writing.join();
    EXPECT_THROW(subscriber->read(0), dov::kiv::IllegalStateException);
}

} // namespace
} // namespace vorn::test::dds
