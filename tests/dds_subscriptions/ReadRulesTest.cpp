// The rules every read path of a DDS subscriber applies alike, the dispatch to asynchronous
// subscriptions and notifiers included: the filter that names an instance, and the age rule's
// samples without a source time.

#include "Subscriptions.hpp"

#include <Patience.hpp>

#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/testing/LogCapture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {
namespace {

// Every path that hands samples to the application applies one filter rule: a filter that
// names an instance takes the samples of that instance, and only those.
struct InstancePath {
    const char* name;
    // Serves a subscription whose filter names sensor 1 (or reads with that filter) once the
    // fixture has written sensors 1, 2 and 1 again; the values that reached the application.
    std::function<std::vector<uint32_t>(Subscriber&, const Filter&, std::function<void()>)> values;
};

void PrintTo(const InstancePath& path, std::ostream* out) { *out << path.name; }

class InstanceFilters : public Subscriptions, public ::testing::WithParamInterface<InstancePath> {};

TEST_P(InstanceFilters, TakeTheSamplesOfTheirInstanceOnly) {
    auto filter = filterOf(InstanceState::ANY);
    auto sensor = std::make_shared<KeyedSampleImpl>();
    sensor->setSensor(1);
    filter.setInstance(sensor);
    const auto values = GetParam().values(*subscriber, filter, [this] {
        write(1, 10);
        write(2, 20);
        write(1, 11);
    });
    EXPECT_EQ(values, (std::vector<uint32_t>{10, 11}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InstanceFilters,
    ::testing::Values(
        InstancePath{"Poll",
                     [](Subscriber& subscriber, const Filter& filter, std::function<void()> writes) {
                         Seen seen;
                         auto subscription = subscriber.subscribe(
                             filter, [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                 seen.add(event.getData()->getValue());
                             });
                         writes();
                         for (int i = 0; i < 500 && subscriber.dataReader()->get_unread_count() < 3; ++i) {
                             std::this_thread::sleep_for(10ms);
                         }
                         EXPECT_EQ(subscriber.poll(0, 20ms), 3u);
                         return seen.valuesNow();
                     }},
        InstancePath{"ReadDataEvents",
                     [](Subscriber& subscriber, const Filter& filter, std::function<void()> writes) {
                         writes();
                         Events events;
                         subscriber.readDataEvents(filter, events, 2, 5000ms);
                         std::vector<uint32_t> values;
                         for (const auto& event : events) {
                             values.push_back(event->getData()->getValue());
                         }
                         return values;
                     }},
        InstancePath{"Asynchronous",
                     [](Subscriber& subscriber, const Filter& filter, std::function<void()> writes) {
                         Seen seen;
                         auto subscription = subscriber.subscribeAsync(
                             filter, [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                 seen.add(event.getData()->getValue());
                             });
                         writes();
                         EXPECT_TRUE(seen.waitFor(2));
                         // The other instance's sample reached no subscription: it is left to the
                         // reads, once the dispatch, which may take it after sensor 1's samples,
                         // has held it back.
                         std::vector<std::shared_ptr<KeyedSample>> left;
                         vorn_test::eventually([&] {
                             left = subscriber.read(0);
                             return !left.empty();
                         });
                         EXPECT_EQ(left.size(), 1u);
                         EXPECT_TRUE(left.empty() || left[0]->getSensor() == 2u);
                         return seen.valuesNow();
                     }}),
    [](const ::testing::TestParamInfo<InstancePath>& info) { return std::string(info.param.name); });

TEST_F(Subscriptions, NotifierNamingAnInstanceIsToldOfThatInstanceOnly) {
    const auto notifierOf = [](uint32_t id, Seen& told) {
        auto filter = filterOf(InstanceState::ANY);
        auto sensor = std::make_shared<KeyedSampleImpl>();
        sensor->setSensor(id);
        filter.setInstance(sensor);
        return std::make_pair(filter, [&told](kps::Subscriber<KeyedSample>&) { told.add(0); });
    };
    Seen first;
    Seen second;
    auto [firstFilter, toldFirst] = notifierOf(1, first);
    auto [secondFilter, toldSecond] = notifierOf(2, second);
    auto one = subscriber->subscribeAsync(firstFilter, std::function<void(kps::Subscriber<KeyedSample>&)>(toldFirst));
    auto two = subscriber->subscribeAsync(secondFilter, std::function<void(kps::Subscriber<KeyedSample>&)>(toldSecond));
    write(1, 10);
    ASSERT_TRUE(first.waitFor(1));
    // A second dispatch has begun once the first notifier hears again: the first one has ended.
    write(1, 11);
    ASSERT_TRUE(first.waitFor(2));
    EXPECT_TRUE(second.valuesNow().empty());
}

// The age rule keeps a sample whose writer stamped no source time, on every path, and says so
// once for the subscriber, whichever path meets such a sample first.
struct UnstampedPath {
    const char* name;
    // Hands the two samples that `writes` writes to the application; how many arrived.
    std::function<std::size_t(Subscriber&, const std::function<void()>& writes)> deliver;
};

void PrintTo(const UnstampedPath& path, std::ostream* out) { *out << path.name; }

// Until the reader holds two samples not read yet.
void twoArrived(Subscriber& subscriber) {
    for (int i = 0; i < 500 && subscriber.dataReader()->get_unread_count() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

class UnstampedSamples : public ::testing::TestWithParam<UnstampedPath> {};

TEST_P(UnstampedSamples, AreKeptAndLoggedOnce) {
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    const auto uri = domain.uri("unstamped");
    KeyedWriter keyed{participant, "unstamped"};
    const std::vector<std::shared_ptr<kps::qos::QoS>> qos{std::make_shared<kps::qos::Latency>(60000ms)};
    const auto subscriber = std::make_shared<Subscriber>(uri, qos, dov::kiv::Kiv::Properties{}, participant);
    ASSERT_TRUE(keyed.matched());
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    EXPECT_EQ(GetParam().deliver(*subscriber,
                                 [&keyed] {
                                     // A stamp at the epoch is no time a writer takes: the
                                     // sample's age is unknown.
                                     ASSERT_EQ(keyed.write(1, 1, fdds::Time_t(0, 0)), fdds::RETCODE_OK);
                                     ASSERT_EQ(keyed.write(1, 2, fdds::Time_t(0, 0)), fdds::RETCODE_OK);
                                 }),
              2u);
    std::size_t warnings = 0;
    for (const auto& record : log.records()) {
        if (record.message.find("Samples without a source timestamp are kept") != std::string::npos) {
            EXPECT_EQ(record.level, log4cplus::WARN_LOG_LEVEL);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnstampedSamples,
    ::testing::Values(UnstampedPath{"Read",
                                    [](Subscriber& subscriber, const std::function<void()>& writes) {
                                        writes();
                                        twoArrived(subscriber);
                                        return subscriber.read(0).size();
                                    }},
                      UnstampedPath{"ReadDataEvents",
                                    [](Subscriber& subscriber, const std::function<void()>& writes) {
                                        writes();
                                        twoArrived(subscriber);
                                        Events events;
                                        return subscriber.readDataEvents(filterOf(InstanceState::ANY), events, 0, 0ms);
                                    }},
                      UnstampedPath{"Poll",
                                    [](Subscriber& subscriber, const std::function<void()>& writes) {
                                        Seen seen;
                                        auto subscription = subscriber.subscribe(
                                            filterOf(InstanceState::ANY),
                                            [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                                seen.add(event.getData()->getValue());
                                            });
                                        writes();
                                        twoArrived(subscriber);
                                        subscriber.poll(0, 20ms);
                                        return seen.valuesNow().size();
                                    }},
                      UnstampedPath{"Asynchronous",
                                    [](Subscriber& subscriber, const std::function<void()>& writes) {
                                        Seen seen;
                                        auto subscription = subscriber.subscribeAsync(
                                            filterOf(InstanceState::ANY),
                                            [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                                seen.add(event.getData()->getValue());
                                            });
                                        writes();
                                        seen.waitFor(2);
                                        return seen.valuesNow().size();
                                    }}),
    [](const ::testing::TestParamInfo<UnstampedPath>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::test::dds
