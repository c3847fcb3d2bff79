#pragma once

// What the tests of the callback rule share: the keyed test type's subscriber and publisher
// handles, the kinds of callback, and a watchdog that ends a test that hangs.

#include "KeyedWriter.hpp"
#include "Recorded.hpp"

#include <EventFilters.hpp>
#include <Patience.hpp>

#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>
#include <kiv/dds/detail/ps/DdsSubscriberDelegator.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {

namespace fdds = eprosima::fastdds::dds;
namespace kps = dov::kiv::ps;
namespace ps = dov::kiv::dds::detail::ps;
using Subscriber = ps::DdsSubscriber<KeyedSample, KeyedSampleImpl>;
using SubscriberHandle = ps::DdsSubscriberDelegator<KeyedSample, KeyedSampleImpl>;
using PublisherHandle = ps::DdsPublisherDelegator<KeyedSample, KeyedSampleImpl>;
using Filter = kps::DataEventFilter<KeyedSample>;
using QoSList = std::vector<std::shared_ptr<kps::qos::QoS>>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<KeyedSample>>>;
using kps::InstanceEvent;
using kps::InstanceState;
using vorn_test::patient;
using namespace std::chrono_literals;

inline constexpr auto filterOf = vorn_test::filterOf<KeyedSample>;

// Ends the process with a message when its owner has not gone within the bound.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds bound)
        : thread([this, what = std::move(what), bound] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!ended.wait_for(lock, bound, [this] { return done; })) {
                  std::fprintf(stderr, "%s has not finished within %lld ms: it hangs\n", what.c_str(),
                               static_cast<long long>(bound.count()));
                  std::fflush(stderr);
                  std::_Exit(EXIT_FAILURE);
              }
          }) {}

    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread;
};

// A participant that Fast DDS takes for one of another process: its samples reach the readers
// of this process over the network, on their receive threads.
inline std::shared_ptr<fdds::DomainParticipant> remoteParticipant(uint32_t domain) {
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipantQos qos = factory->get_default_participant_qos();
    for (std::size_t i = 0; i < qos.wire_protocol().prefix.size; ++i) {
        qos.wire_protocol().prefix.value[i] = static_cast<eprosima::fastdds::rtps::octet>(0x5A + 3 * i);
    }
    auto* made = factory->create_participant(domain, qos);
    if (made == nullptr) {
        throw std::runtime_error("no participant of a process of its own");
    }
    return std::shared_ptr<fdds::DomainParticipant>(made, [](fdds::DomainParticipant* participant) {
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    });
}

inline std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// The callbacks of the rule: asynchronous, notifier and poll callbacks, and the code acting on
// what readDataEvents returned.
enum class Kind { Async, Notifier, Poll, ReadDataEvents };

inline const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::Async:
        return "Async";
    case Kind::Notifier:
        return "Notifier";
    case Kind::Poll:
        return "Poll";
    case Kind::ReadDataEvents:
        return "ReadDataEvents";
    }
    return "?";
}

} // namespace vorn::test::dds
