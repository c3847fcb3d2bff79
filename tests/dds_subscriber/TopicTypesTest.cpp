// Every topic type of vornif, pelkif and wxsimif published and read through the binding on
// both sides: the publisher, the subscriber and the most-recent-value subscriber that
// QemFactory hands out for one dds URI, on the participant the runtime shares between them.

#include "ModuleCases.hpp"

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

using namespace std::chrono_literals;

// The sample of an entity the binding handed out, compared with what was published member by
// member, so that a failure names the member.
template <typename Case>
void expectSample(const typename Case::Interface& got, const typename Case::Sample& published) {
    const auto* entity = dynamic_cast<const typename Case::Entity*>(&got);
    ASSERT_NE(entity, nullptr) << "not an entity of the DDS binding";
    const auto gotMembers = memberTexts(entity->getDdsSample());
    const auto publishedMembers = memberTexts(published);
    ASSERT_EQ(gotMembers.size(), publishedMembers.size());
    for (std::size_t i = 0; i < gotMembers.size(); ++i) {
        EXPECT_EQ(gotMembers[i].second, publishedMembers[i].second) << gotMembers[i].first;
    }
}

template <typename Case>
class TopicType : public ::testing::Test {
protected:
    using I = typename Case::Interface;
    using Sample = typename Case::Sample;

    void SetUp() override {
        const std::string uri =
            domain.uri("types_" + std::string(dov::kiv::KivTypeTraits<I, true>::name));
        publisher = factory.getPublisher<I>(uri, {}, {});
        subscriber = factory.getSubscriber<I>(uri, {}, {});
        mrv = factory.getMrvSubscriber<I>(uri, {}, {});
        ASSERT_TRUE(publisher && subscriber && mrv);
        // A writer sends nothing to a reader it has not matched yet: a first sample published
        // until both subscribers have it, then taken away.
        const auto end = std::chrono::steady_clock::now() + 10s;
        bool read = false;
        while (!(read && !mrv->readMostRecent(0ms).empty()) && std::chrono::steady_clock::now() < end) {
            publish(Sample{});
            std::this_thread::sleep_for(10ms);
            read = !subscriber->read(0).empty() || read;
        }
        ASSERT_TRUE(read) << "the subscriber never matched the publisher";
        ASSERT_FALSE(mrv->readMostRecent(0ms).empty()) << "the most-recent-value subscriber never matched";
        subscriber->read(0);
    }

    // Publishes a new entity of the publisher holding the values of `sample`.
    void publish(const Sample& sample) {
        auto entity = publisher->createDataEntity();
        dynamic_cast<typename Case::Entity&>(*entity) = sample;
        publisher->publish(*entity, 0ms);
    }

    dov::kiv::testing::TestDomain domain;
    dov::kiv::QemFactory factory;
    std::unique_ptr<dov::kiv::ps::Publisher<I>> publisher;
    std::unique_ptr<dov::kiv::ps::Subscriber<I>> subscriber;
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<I>> mrv;
};

template <typename... Cases>
using Types = ::testing::Types<Cases...>;
using AllCases = AllModuleEntityCases<Types>;
TYPED_TEST_SUITE(TopicType, AllCases);

TYPED_TEST(TopicType, ReadTakesEverySamplePublishedInOrderAndIntact) {
    using Sample = typename TypeParam::Sample;
    // More than Fast DDS hands out in one call; strings of several lengths, so that what
    // follows them lies at several alignments.
    std::vector<Sample> published;
    for (uint32_t i = 0; i < 40; ++i) {
        published.push_back(seededSample<Sample>(i, 1 + i % 7));
        this->publish(published.back());
    }
    const auto read = this->subscriber->read(0);
    ASSERT_EQ(read.size(), published.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        expectSample<TypeParam>(*read[i], published[i]);
    }
    EXPECT_TRUE(this->subscriber->read(0).empty());

    // The most recent value is the last sample published, read as often as asked.
    for (int i = 0; i < 2; ++i) {
        const auto latest = this->mrv->readMostRecent(0ms);
        ASSERT_EQ(latest.size(), 1u);
        expectSample<TypeParam>(*latest[0], published.back());
    }
}

TYPED_TEST(TopicType, LoanedReadsTakeOneSampleEachAndStayIntactUntilReturned) {
    using Sample = typename TypeParam::Sample;
    std::vector<Sample> published;
    for (uint32_t i = 0; i < 3; ++i) {
        published.push_back(seededSample<Sample>(100 + i, 255 - i));
        this->publish(published.back());
    }
    std::vector<std::shared_ptr<dov::kiv::ps::LoanedDataEntity<typename TypeParam::Interface>>> loans;
    for (std::size_t i = 0; i < published.size(); ++i) {
        loans.push_back(this->subscriber->loanedRead());
        ASSERT_NE(loans.back(), nullptr) << "loan " << i;
    }
    EXPECT_EQ(this->subscriber->loanedRead(), nullptr);
    // The first loan goes back first; the others are still the samples they lent.
    loans[0]->close();
    for (std::size_t i = 1; i < loans.size(); ++i) {
        SCOPED_TRACE("loan " + std::to_string(i));
        expectSample<TypeParam>(loans[i]->getData(), published[i]);
    }
    loans.clear();
    EXPECT_TRUE(this->subscriber->read(0).empty());

    // Types without keys have no instances to address.
    auto key = this->subscriber->createDataEntity();
    EXPECT_THROW(this->subscriber->readInstance(*key), std::runtime_error);
}

} // namespace
} // namespace vorn::test::dds
