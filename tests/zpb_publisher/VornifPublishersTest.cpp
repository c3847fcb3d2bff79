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
#include <ostream>
#include <string>

namespace zpbpublishertest {
namespace {

struct TopicCase {
    std::string name;
    uint32_t typeHash;
    int port;
    void (*publishAndCheck)(const TopicCase&);
};

void PrintTo(const TopicCase& topic, std::ostream* out) { *out << topic.name; }

// Publishes an entity of T through QemFactory and the runtime and checks what a plain
// subscriber of the topic receives.
template <typename T>
void publishAndCheck(const TopicCase& topic) {
    const std::string path = std::string("/vornif/") + dov::kiv::KivTypeTraits<T, true>::name;
    const std::string authority = "127.0.0.1:" + std::to_string(topic.port);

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
    EXPECT_EQ(header.type_hash(), topic.typeHash);
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.source_timestamp(), 99.0);
    EXPECT_EQ(frames[2], bytes);

    publisher->close();
    EXPECT_THROW(publisher->publish(*sample, std::chrono::milliseconds(100)), dov::kiv::IllegalStateException);
}

class VornifPublisherTest : public ::testing::TestWithParam<TopicCase> {};

TEST_P(VornifPublisherTest, PublishesThroughTheRuntimeUnderItsTypeHash) {
    GetParam().publishAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Topics, VornifPublisherTest,
    ::testing::Values(
        TopicCase{"StartGuidingArgs", 0x99bc84e1, 42401, &publishAndCheck<vornif::StartGuidingArgs>},
        TopicCase{"BlockArgs", 0xe580d83b, 42402, &publishAndCheck<vornif::BlockArgs>},
        TopicCase{"ApplyParamsArgs", 0x09f468bf, 42403, &publishAndCheck<vornif::ApplyParamsArgs>},
        TopicCase{"InjectDisturbanceArgs", 0x2524c445, 42404, &publishAndCheck<vornif::InjectDisturbanceArgs>},
        TopicCase{"RecordTelemArgs", 0xf67146be, 42405, &publishAndCheck<vornif::RecordTelemArgs>},
        TopicCase{"TelFunction", 0x2dce229f, 42406, &publishAndCheck<vornif::TelFunction>},
        TopicCase{"AOFunction", 0x03472809, 42407, &publishAndCheck<vornif::AOFunction>},
        TopicCase{"VornStatusTel", 0xaae82b8e, 42408, &publishAndCheck<vornif::VornStatusTel>},
        TopicCase{"VornPerformanceTel", 0x72f34863, 42409, &publishAndCheck<vornif::VornPerformanceTel>},
        TopicCase{"VornPerformanceControl", 0x12eef4e3, 42410, &publishAndCheck<vornif::VornPerformanceControl>},
        TopicCase{"NetworkStreamStats", 0x3b0b0d0e, 42411, &publishAndCheck<vornif::NetworkStreamStats>},
        TopicCase{"VornNetworkPerformanceTel", 0xe1bbfa84, 42412,
                  &publishAndCheck<vornif::VornNetworkPerformanceTel>}),
    [](const ::testing::TestParamInfo<TopicCase>& info) { return info.param.name; });

} // namespace
} // namespace zpbpublishertest
