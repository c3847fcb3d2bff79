// VornOutputData published and received through QemFactory, so through the binding library's
// entry points and the real zpb runtime, on TCP loopback.

#include <Loopback.hpp>

#include <PelkifZpbEntityCases.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Case = zpb_entities::EntityCase<pelkif::VornOutputData>;

bool eventually(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(VornOutputDataEndToEnd, SubscribersReceiveWhatIsPublished) {
    const std::string uri =
        "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/pelk/VornOutputData";
    dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<pelkif::VornOutputData>(uri, {}, {});
    auto mrvSubscriber = factory.getMrvSubscriber<pelkif::VornOutputData>(uri, {}, {});
    auto publisher = factory.getPublisher<pelkif::VornOutputData>(uri, {}, {});

    const auto warmUp = publisher->createDataEntity();
    Case::fill(*warmUp, 0);
    // What is published before the subscription reaches the publisher is lost.
    ASSERT_TRUE(eventually([&] {
        publisher->publish(*warmUp, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !subscriber->read(0).empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)subscriber->read(0);

    const auto sample = publisher->createDataEntity();
    Case::fill(*sample, 5);
    sample->setMsFsTt(dov::kiv::shared_vector<const float>{1.f, 2.f, 3.f, 4.f, 5.f});
    publisher->publish(*sample, std::chrono::milliseconds(1000));

    std::vector<std::shared_ptr<pelkif::VornOutputData>> read;
    ASSERT_TRUE(eventually([&] { return !(read = subscriber->read(1)).empty(); }));
    Case::expectSame(*read[0], *sample);
    std::vector<std::shared_ptr<pelkif::VornOutputData>> latest;
    ASSERT_TRUE(eventually([&] {
        latest = mrvSubscriber->readMostRecent(std::chrono::milliseconds(0));
        return !latest.empty() && latest.back()->getMsFsTt().size() == 5u;
    }));
    Case::expectSame(*latest.back(), *sample);
}

} // namespace
