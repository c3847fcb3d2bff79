/*
 * Checks that a Protobuf Timestamp serialised to bytes and parsed into a fresh message keeps both
 * its seconds and nanoseconds.
 */
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

TEST(Protobuf, MessageSurvivesSerialiseAndParse)
{
    google::protobuf::Timestamp sent;
    sent.set_seconds(1700000000);
    sent.set_nanos(42);
    std::string bytes;
    ASSERT_TRUE(sent.SerializePartialToString(&bytes));

    google::protobuf::Timestamp received;
    ASSERT_TRUE(received.ParseFromString(bytes));
    EXPECT_EQ(received.seconds(), 1700000000);
    EXPECT_EQ(received.nanos(), 42);
}
