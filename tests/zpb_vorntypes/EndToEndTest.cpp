// Vorntypes topics published and subscribed through QemFactory, so through the library's
// entry points and the real runtime, on TCP loopback: the large simulated centroid errors and
// a small command argument.
#include "LoopbackFixture.hpp"

#include <VorntypesZpbEntityCases.hpp>
#include <kiv/zpb/detail/ps/ZpbDataEntity.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zpbsubscribertest {
namespace {

using zpb_entities::EntityCase;

template <typename T>
struct TopicPort;
template <>
struct TopicPort<vorntypes::SimCentErrors> {
    static constexpr int value = 47401;
};
template <>
struct TopicPort<vorntypes::RefPos> {
    static constexpr int value = 47402;
};

template <typename T>
class VorntypesEndToEnd : public ::testing::Test {
protected:
    // Every array at its declared length, so that a SimCentErrors sample is its full size.
    std::shared_ptr<T> sample(unsigned seed) {
        auto entity = std::shared_ptr<T>(publisher->createDataEntity());
        EntityCase<T>::fill(*entity, 3 * seed + 1);
        return entity;
    }

    void publish(const T& entity) { publisher->publish(entity, std::chrono::milliseconds(1000)); }

    void SetUp() override {
        const std::string uri = loopbackUri(TopicPort<T>::value, std::string("/vorntypes/") + EntityCase<T>::name);
        subscriber = factory.getSubscriber<T>(uri, {}, {});
        mrvSubscriber = factory.getMrvSubscriber<T>(uri, {}, {});
        publisher = factory.getPublisher<T>(uri, {}, {});
        warmUp(*publisher, *mrvSubscriber, *subscriber, *sample(0));
    }

    void TearDown() override {
        subscriber->close();
        mrvSubscriber->close();
        publisher->close();
    }

    dov::kiv::QemFactory factory;
    std::unique_ptr<dov::kiv::ps::Subscriber<T>> subscriber;
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<T>> mrvSubscriber;
    std::unique_ptr<dov::kiv::ps::Publisher<T>> publisher;
};

using TopicTypes = ::testing::Types<vorntypes::SimCentErrors, vorntypes::RefPos>;
TYPED_TEST_SUITE(VorntypesEndToEnd, TopicTypes);

TYPED_TEST(VorntypesEndToEnd, SubscribersReceiveEverySamplePublished) {
    using T = TypeParam;
    std::vector<std::shared_ptr<T>> sent;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        sent.push_back(this->sample(seed));
        this->publish(*sent.back());
    }
    std::vector<std::shared_ptr<T>> received;
    ASSERT_TRUE(eventually([&] {
        for (auto& entity : this->subscriber->read(0)) {
            received.push_back(entity);
        }
        return received.size() >= sent.size();
    }));
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EntityCase<T>::expectSame(*received[i], *sent[i]);
    }

    // The warm-up has shown the queued subscriber connected, not the most-recent-value one, a
    // socket of its own that may join late or still have an earlier sample as its latest: the
    // last sample goes out again until it is the latest there.
    const auto bytesOf = [](const T& entity) {
        std::string bytes;
        EXPECT_TRUE(dynamic_cast<const dov::kiv::zpb::detail::ps::ZpbDataEntity<T>&>(entity).toByteArray(bytes));
        return bytes;
    };
    const std::string last = bytesOf(*sent.back());
    std::vector<std::shared_ptr<T>> recent;
    ASSERT_TRUE(eventually([&] {
        recent = this->mrvSubscriber->readMostRecent(std::chrono::milliseconds(0));
        if (recent.size() == 1 && bytesOf(*recent[0]) == last) {
            return true;
        }
        this->publish(*sent.back());
        return false;
    }));
    EntityCase<T>::expectSame(*recent[0], *sent.back());
}

// A sample that a decode has failed on is refilled through its children alone and published:
// the subscriber receives it whole instead of dropping a sample without its nested members.
TEST(VorntypesEndToEndRefill, SampleRefilledAfterAFailedDecodeArrivesWhole) {
    const std::string uri = loopbackUri(47403, "/vorntypes/refill");
    dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<vorntypes::SimCentErrors>(uri, {}, {});
    auto publisher = factory.getPublisher<vorntypes::SimCentErrors>(uri, {}, {});
    const auto warm = publisher->createDataEntity();
    EntityCase<vorntypes::SimCentErrors>::fill(*warm, 1);
    warmUp(*publisher, *subscriber, *warm);

    const auto sample = publisher->createDataEntity();
    auto& entity = dynamic_cast<vorntypes::zpb::SimCentErrorsImpl&>(*sample);
    ASSERT_FALSE(entity.fromByteArray(std::string("\x0A\xFF\xFF\xFF\xFF\x0F", 6)));
    unsigned seed = 20;
    for (const auto& child :
         {sample->getImg_gp1_err(), sample->getImg_gp2_err(), sample->getImg_gp3_err(), sample->getImg_pds_err()}) {
        EntityCase<vorntypes::CentError>::fill(*child, seed++);
    }
    publisher->publish(*sample, std::chrono::milliseconds(1000));

    std::vector<std::shared_ptr<vorntypes::SimCentErrors>> received;
    ASSERT_TRUE(eventually([&] { return !(received = subscriber->read(1)).empty(); }));
    EntityCase<vorntypes::SimCentErrors>::expectSame(*received[0], *sample);

    subscriber->close();
    publisher->close();
}

} // namespace
} // namespace zpbsubscribertest
