#include "WireSubscriber.hpp"

#include <kiv/zpb/detail/ps/ZpbDataEntity.hpp>

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <vornif/vornif.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zpbpublishertest {
namespace {

// A topic type with the type hash its messages must carry and a port of its own.
template <typename T, uint32_t Hash, int Port>
struct Topic {
    using Type = T;
    static constexpr uint32_t typeHash = Hash;
    static constexpr int port = Port;
};

template <typename TopicCase>
class VornifPublisherTest : public ::testing::Test {};

using Topics = ::testing::Types<Topic<vornif::StartGuidingArgs, 0x99bc84e1, 42401>,
                                Topic<vornif::BlockArgs, 0xe580d83b, 42402>,
                                Topic<vornif::ApplyParamsArgs, 0x09f468bf, 42403>,
                                Topic<vornif::InjectDisturbanceArgs, 0x2524c445, 42404>,
                                Topic<vornif::RecordTelemArgs, 0xf67146be, 42405>,
                                Topic<vornif::TelFunction, 0x2dce229f, 42406>,
                                Topic<vornif::AOFunction, 0x03472809, 42407>,
                                Topic<vornif::VornStatusTel, 0xaae82b8e, 42408>,
                                Topic<vornif::VornPerformanceTel, 0x72f34863, 42409>,
                                Topic<vornif::VornPerformanceControl, 0x12eef4e3, 42410>,
                                Topic<vornif::NetworkStreamStats, 0x3b0b0d0e, 42411>,
                                Topic<vornif::VornNetworkPerformanceTel, 0xe1bbfa84, 42412>>;

class TopicNames {
public:
    template <typename TopicCase>
    static std::string GetName(int) {
        return dov::kiv::KivTypeTraits<typename TopicCase::Type, true>::name;
    }
};

TYPED_TEST_SUITE(VornifPublisherTest, Topics, TopicNames);

TYPED_TEST(VornifPublisherTest, PublishesThroughTheRuntimeUnderItsTypeHash) {
    using T = typename TypeParam::Type;
    const std::string path = std::string("/vornif/") + dov::kiv::KivTypeTraits<T, true>::name;
    const std::string authority = "127.0.0.1:" + std::to_string(TypeParam::port);

    auto publisher = dov::kiv::QemFactory().getPublisher<T>("zpb.ps://" + authority + path, {}, {});
    ASSERT_NE(publisher, nullptr);
    const std::shared_ptr<T> sample = publisher->createDataEntity();
    const auto* entity = dynamic_cast<const dov::kiv::zpb::detail::ps::ZpbDataEntity<T>*>(sample.get());
    ASSERT_NE(entity, nullptr) << "not an entity of the zpb binding";
    std::string bytes;
    ASSERT_TRUE(entity->toByteArray(bytes));

    const uint32_t topicHash = dov::kiv::util::topicNameHash(path);
    const auto frames = publishUntilReceived<T>(*publisher, *sample, 99.0, "tcp://" + authority,
                                                dov::kiv::zpb::detail::createFrame0(topicHash));
    ASSERT_EQ(frames.size(), 3u);
    dov::kiv::zpb::rr::ZpbHeader header;
    ASSERT_TRUE(header.ParsePartialFromString(frames[1]));
    EXPECT_EQ(header.type_hash(), TypeParam::typeHash);
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.source_timestamp(), 99.0);
    EXPECT_EQ(frames[2], bytes);

    publisher->close();
    EXPECT_THROW(publisher->publish(*sample, std::chrono::milliseconds(100)), dov::kiv::IllegalStateException);
}

} // namespace
} // namespace zpbpublishertest
