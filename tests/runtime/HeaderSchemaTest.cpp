/*
 * Holds the generated protobuf headers to the wire behaviour expected of them: empty headers take
 * no bytes, set fields survive a round trip, and a reply header without its code is rejected. The
 * rejection cases go through strictParse, which separates malformed bytes from missing required
 * fields.
 */
#include <zpb.pb.h>

#include <gtest/gtest.h>

using namespace dov::kiv::zpb::rr;

namespace {
// The partial parse accepts a message that lacks required fields; IsInitialized then turns that
// into a failure.
bool strictParse(google::protobuf::Message& message, const std::string& bytes) {
    return message.ParsePartialFromString(bytes) && message.IsInitialized();
}
} // namespace

TEST(HeaderSchema, EmptyHeadersSerialiseToNoBytes) {
    // Starts non-empty so that the check also shows serialising replaces what the string held.
    std::string bytes = "x";
    ZpbHeader().SerializePartialToString(&bytes);
    EXPECT_TRUE(bytes.empty());
    RequestHeader().SerializePartialToString(&bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST(HeaderSchema, HeaderFieldsRoundTripWithPresence) {
    ZpbHeader header;
    header.set_topic_id(0x80000001u);
    header.set_type_hash(0x1c6fc2f3u);
    // The smallest 32-bit int, written as a subtraction because 2147483648 does not fit an int
    // literal.
    header.set_sequence(-2147483647 - 1);
    header.set_source_timestamp(1.5);
    std::string bytes;
    ASSERT_TRUE(header.SerializePartialToString(&bytes));
    ZpbHeader parsed;
    ASSERT_TRUE(strictParse(parsed, bytes));
    EXPECT_EQ(parsed.topic_id(), 0x80000001u);
    EXPECT_EQ(parsed.type_hash(), 0x1c6fc2f3u);
    EXPECT_EQ(parsed.sequence(), -2147483647 - 1);
    EXPECT_DOUBLE_EQ(parsed.source_timestamp(), 1.5);
    EXPECT_FALSE(parsed.has_trace_context());
}

TEST(HeaderSchema, ReplyHeaderWithoutCodeDoesNotParse) {
    ReplyHeader header;
    header.set_message("text only");
    std::string bytes;
    header.SerializePartialToString(&bytes);
    ReplyHeader parsed;
    EXPECT_FALSE(strictParse(parsed, bytes));
}

TEST(HeaderSchema, ReplyEnvelopeBytesAreNoBareReplyHeader) {
    // A reply envelope whose header lacks its code: field 1 as a nested message.
    const std::string envelope("\x0a\x00", 2);
    // The length of 2 given above keeps the zero byte, at which a plain C string would have ended.
    ReplyHeader parsed;
    EXPECT_FALSE(strictParse(parsed, envelope));
}

TEST(HeaderSchema, ReplyHeaderCarriesEveryCodeTheServersSet) {
    for (int code : {0, 4, 6, 7, 8, 9}) {
        ASSERT_TRUE(CompletionCode_IsValid(code)) << code;
        ReplyHeader header;
        header.set_code(static_cast<CompletionCode>(code));
        std::string bytes;
        header.SerializePartialToString(&bytes);
        ReplyHeader parsed;
        ASSERT_TRUE(strictParse(parsed, bytes));
        EXPECT_EQ(parsed.code(), code);
    }
    // 5 lies inside the range of the codes above but is a gap in the enum.
    EXPECT_FALSE(CompletionCode_IsValid(5));
}
