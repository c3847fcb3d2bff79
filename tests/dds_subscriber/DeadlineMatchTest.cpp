// A subscriber and a publisher made with one Deadline QoS meet, whatever its length: the reader
// asks for the period the writer offers, also for a Deadline beyond 32 bits of milliseconds and
// for one too long for Fast DDS to count, which both take as infinite.

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/util/Time.hpp>
#include <vornif/BlockArgs.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using Block = vornif::BlockArgs;

struct DeadlineCase {
    const char* name;
    std::chrono::milliseconds deadline;
    friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
};

class DeadlineMatch : public ::testing::TestWithParam<DeadlineCase> {
protected:
    dov::kiv::testing::TestDomain domain;
    dov::kiv::QemFactory factory;
};

TEST_P(DeadlineMatch, ASubscriberAndAPublisherOfOneDeadlineMeet) {
    const dov::kiv::Kiv::PsQosList qos{std::make_shared<dov::kiv::ps::qos::Deadline>(GetParam().deadline)};
    const std::string uri = domain.uri(std::string("deadline/") + GetParam().name);
    auto subscriber = factory.getSubscriber<Block>(uri, qos, {});
    auto publisher = factory.getPublisher<Block>(uri, qos, {});
    auto sample = publisher->createDataEntity();
    sample->setBlockName("m1/offload");
    // A writer sends nothing to a reader it has not matched yet: written until read.
    EXPECT_TRUE(vorn_test::eventually([&] {
        publisher->publish(*sample, 100ms);
        return !subscriber->read(0).empty();
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, DeadlineMatch,
    ::testing::Values(DeadlineCase{"anHour", std::chrono::hours(1)},
                      DeadlineCase{"twentyFiveDays", std::chrono::hours(24 * 25)},
                      DeadlineCase{"thirtyDays", std::chrono::hours(24 * 30)},
                      DeadlineCase{"beyond32BitsOfMilliseconds", std::chrono::milliseconds(4294967301LL)},
                      DeadlineCase{"aCentury", dov::kiv::util::UNBOUNDED_WAIT},
                      DeadlineCase{"theLongest", std::chrono::milliseconds::max()}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
