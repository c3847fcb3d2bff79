/*
 * Publishes samples with a chosen source time over loopback and checks which of them reach a
 * subscriber that has a latency or deadline bound. The parameterised test sends one stamped sample
 * and then a fresh one, and compares the whole sequence received. The second test shows that a
 * most-recent-value subscriber still hands out a sample far past its bounds. Both warm the
 * connection up before the samples that count.
 */
#include "LoopbackFixture.hpp"

#include <vornif/StartGuidingArgs.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>

#include <ostream>
#include <vector>

namespace zpbsubscribertest {
namespace {

using FilteredType = vornif::StartGuidingArgs;
using Millis = std::chrono::milliseconds;

// Subtracts in whole milliseconds and only then converts to seconds since the epoch: 5000 gives a
// time 5.0 s back, -60000 one a minute ahead.
double secondsAgo(long millis) {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(now - millis) / 1000.0;
}

// Zero leaves a policy out instead of adding one with a zero bound, so (0, 0) yields an empty
// list.
dov::kiv::Kiv::PsQosList qosList(long latencyMs, long deadlineMs) {
    dov::kiv::Kiv::PsQosList list;
    if (latencyMs != 0) {
        list.push_back(std::make_shared<dov::kiv::ps::qos::Latency>(Millis(latencyMs)));
    }
    if (deadlineMs != 0) {
        list.push_back(std::make_shared<dov::kiv::ps::qos::Deadline>(Millis(deadlineMs)));
    }
    return list;
}

struct AgeCase {
    const char* name;
    int port;
    long latencyMs;
    long deadlineMs;
    long ageMs;  // negative: stamped in the future
    bool delivered;
};

std::ostream& operator<<(std::ostream& out, const AgeCase& c) { return out << c.name; }

class AgeFilterTest : public ::testing::TestWithParam<AgeCase> {};

// The stamped sample is followed by a fresh one; once that has arrived, the first has either
// arrived before it or been dropped.
TEST_P(AgeFilterTest, DropsOnlySamplesOlderThanTheirBound) {
    const AgeCase& c = GetParam();
    dov::kiv::QemFactory factory;
    const std::string uri = loopbackUri(c.port, "/age/filter");
    auto subscriber = factory.getSubscriber<FilteredType>(uri, qosList(c.latencyMs, c.deadlineMs), {});
    auto publisher = factory.getPublisher<FilteredType>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(false);
    warmUp(*publisher, *subscriber, *sample);

    // The camera value tells the samples apart: IMG_GP1 is the warm-up, WFS_GP1 the stamped one,
    // IMG_PDS the fresh one that ends the wait.
    sample->setCamera(vorntypes::WFS_GP1);
    publisher->publish(secondsAgo(c.ageMs), *sample, Millis(1000));
    sample->setCamera(vorntypes::IMG_PDS);
    publisher->publish(*sample, Millis(1000));

    std::vector<vorntypes::Camera> received;
    // Gathered across attempts, as the two samples may turn up in different reads.
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : subscriber->read(0)) {
            received.push_back(s->getCamera());
        }
        return !received.empty() && received.back() == vorntypes::IMG_PDS;
    }));
    const std::vector<vorntypes::Camera> expected =
        c.delivered ? std::vector<vorntypes::Camera>{vorntypes::WFS_GP1, vorntypes::IMG_PDS}
                    : std::vector<vorntypes::Camera>{vorntypes::IMG_PDS};
    // Order and count matter too: a leftover warm-up sample or a duplicate would fail the case.
    EXPECT_EQ(received, expected);
}

// SmallerBoundDecides has an age of 5000 ms, within the latency of 10000 but over the deadline of
// 2000, so its sample is dropped. The future sample's age of -60000 ms is below both bounds.
INSTANTIATE_TEST_SUITE_P(Bounds, AgeFilterTest,
                         ::testing::Values(AgeCase{"LatencyKeepsFreshSample", 47201, 2000, 0, 0, true},
                                           AgeCase{"LatencyDropsStaleSample", 47202, 2000, 0, 5000, false},
                                           AgeCase{"DeadlineKeepsFreshSample", 47203, 0, 2000, 0, true},
                                           AgeCase{"DeadlineDropsStaleSample", 47204, 0, 2000, 5000, false},
                                           AgeCase{"SmallerBoundDecides", 47205, 10000, 2000, 5000, false},
                                           AgeCase{"NoBoundKeepsAncientSample", 47206, 0, 0, 1000000, true},
                                           AgeCase{"FutureSampleIsKept", 47207, 2000, 2000, -60000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MrvAgeTest, MostRecentValueIgnoresAgeBounds) {
    dov::kiv::QemFactory factory;
    const std::string uri = loopbackUri(47210, "/age/mrv");
    auto subscriber = factory.getSubscriber<FilteredType>(uri, {}, {});
    auto mrv = factory.getMrvSubscriber<FilteredType>(uri, qosList(1000, 1000), {});
    auto publisher = factory.getPublisher<FilteredType>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(true);
    warmUp(*publisher, *subscriber, *sample);

    // The warm-up proves the queued subscriber connected, not the most-recent-value one, a
    // subscribing socket of its own that may join later: the stale sample goes out again until
    // it has arrived.
    sample->setCamera(vorntypes::WFS_GP3);
    // 60000 ms is far past both 1000 ms bounds. The camera is compared because the warm-up's
    // IMG_GP1 may be the value held at first.
    EXPECT_TRUE(eventually([&] {
        publisher->publish(secondsAgo(60000), *sample, Millis(1000));
        const auto recent = mrv->readMostRecent(Millis(0));
        return recent.size() == 1 && recent[0]->getCamera() == vorntypes::WFS_GP3;
    }));
}

} // namespace
} // namespace zpbsubscribertest
