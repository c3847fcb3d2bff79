#include "SampleTopic.hpp"
#include "WireSubscriber.hpp"

#include <kiv/zpb/detail/ps/ZpbPublisherDelegator.hpp>

#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zpbpublishertest {
namespace {

using sampletopic::Sample;
using sampletopic::SampleImpl;
using Delegator = dov::kiv::zpb::detail::ps::ZpbPublisherDelegator<Sample, SampleImpl>;

TEST(PublisherWireTest, PlainSubscriberReceivesTopicFrameHeaderAndEntityBytes) {
    const std::string topic = "/wire/sample";
    auto runtime = dov::kiv::zpb::detail::ZpbKiv::create();
    Delegator publisher("zpb.ps://127.0.0.1:42311" + topic, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{},
                        runtime);
    SampleImpl sample;
    sample.setText("on the wire");
    const uint32_t topicHash = dov::kiv::util::topicNameHash(topic);
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(topicHash);

    const auto frames = publishUntilReceived(publisher, sample, 1234.5, "tcp://127.0.0.1:42311", topicFrame);

    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], topicFrame);
    dov::kiv::zpb::rr::ZpbHeader header;
    ASSERT_TRUE(header.ParsePartialFromString(frames[1]));
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.type_hash(), sampletopic::SAMPLE_TYPE_HASH);
    EXPECT_TRUE(header.has_sequence());
    EXPECT_EQ(header.source_timestamp(), 1234.5);
    EXPECT_FALSE(header.has_trace_context());
    EXPECT_EQ(frames[2], "on the wire");

    publisher.close();
    EXPECT_THROW(publisher.publish(sample, std::chrono::milliseconds(100)), dov::kiv::IllegalStateException);
}

} // namespace
} // namespace zpbpublishertest
