#pragma once

// A real DDS subscriber of the keyed test type fed by a plain Fast DDS writer on the same
// participant, with what the tests of its subscriptions and reads record.

#include "KeyedWriter.hpp"
#include "Recorded.hpp"

#include <EventFilters.hpp>

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>

#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {

namespace fdds = eprosima::fastdds::dds;
namespace kps = dov::kiv::ps;
using Subscriber = dov::kiv::dds::detail::ps::DdsSubscriber<KeyedSample, KeyedSampleImpl>;
using Filter = kps::DataEventFilter<KeyedSample>;
inline constexpr auto filterOf = vorn_test::filterOf<KeyedSample>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<KeyedSample>>>;
using kps::InstanceEvent;
using kps::InstanceState;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The value of a sample a callback saw (or a stand-in where it sees none) and its instance event.
struct Sighting {
    uint32_t value;
    InstanceEvent event;
};

class Seen : public Recorded<Sighting> {
public:
    void add(uint32_t value, InstanceEvent event = InstanceEvent::UPDATE) { Recorded::add({value, event}); }
    std::vector<uint32_t> valuesNow() const { return now(&Sighting::value); }
    std::vector<InstanceEvent> eventsNow() const { return now(&Sighting::event); }
};

class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        subscriber = std::make_shared<Subscriber>(uri, std::vector<std::shared_ptr<kps::qos::QoS>>{},
                                                  dov::kiv::Kiv::Properties{}, participant);
        ASSERT_TRUE(keyed.matched());
    }

    void write(uint32_t id, uint32_t value) { ASSERT_EQ(keyed.write(id, value), fdds::RETCODE_OK); }

    void dispose(uint32_t id) { ASSERT_EQ(keyed.dispose(id), fdds::RETCODE_OK); }

    // Until the reader holds `count` samples not read yet.
    void unread(uint64_t count) {
        const auto reader = subscriber->dataReader();
        for (int i = 0; i < 500 && reader->get_unread_count() < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(reader->get_unread_count(), count);
    }

    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant = domain.participant();
    std::string uri = domain.uri("keyed");
    KeyedWriter keyed{participant, "keyed"};
    std::shared_ptr<Subscriber> subscriber;
};

} // namespace vorn::test::dds
