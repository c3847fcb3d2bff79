// VornOutputData published and received through QemFactory, so through the binding library's
// entry points and the real zpb runtime, on TCP loopback.

#include <Loopback.hpp>

#include <PelkifZpbEntityCases.hpp>
#include <Patience.hpp>
#include <WarmUp.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Case = zpb_entities::EntityCase<pelkif::VornOutputData>;

using vorn_test::eventually;

TEST(VornOutputDataEndToEnd, SubscribersReceiveWhatIsPublished) {
    const std::string uri =
        "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/pelk/VornOutputData";
    dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<pelkif::VornOutputData>(uri, {}, {});
    auto mrvSubscriber = factory.getMrvSubscriber<pelkif::VornOutputData>(uri, {}, {});
    auto publisher = factory.getPublisher<pelkif::VornOutputData>(uri, {}, {});

    const auto warm = publisher->createDataEntity();
    Case::fill(*warm, 0);
    vorn_test::warmUp(*publisher, *subscriber, *warm);

    const auto sample = publisher->createDataEntity();
    Case::fill(*sample, 5);
    sample->setMsFsTt(dov::kiv::shared_vector<const float>{1.f, 2.f, 3.f, 4.f, 5.f});
    publisher->publish(*sample, std::chrono::milliseconds(1000));

    std::vector<std::shared_ptr<pelkif::VornOutputData>> read;
    ASSERT_TRUE(eventually([&] { return !(read = subscriber->read(1)).empty(); }));
    Case::expectSame(*read[0], *sample);
    // The warm-up has shown the queued subscriber connected, not the most-recent-value one, a
    // socket of its own that may join after the sample went out: it gets the sample again until
    // it has it.
    std::vector<std::shared_ptr<pelkif::VornOutputData>> latest;
    ASSERT_TRUE(eventually([&] {
        latest = mrvSubscriber->readMostRecent(std::chrono::milliseconds(0));
        if (!latest.empty() && latest.back()->getMsFsTt().size() == 5u) {
            return true;
        }
        publisher->publish(*sample, std::chrono::milliseconds(1000));
        return false;
    }));
    Case::expectSame(*latest.back(), *sample);
}

} // namespace
