/*
 * Pins down the eight-byte first frame, built from a topic hash and read back as version and hash,
 * and the helpers that take frames off a socket one at a time or drop the rest of a message.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <string>

using namespace dov::kiv;
using namespace dov::kiv::zpb::detail;

TEST(Frame0, CarriesVersionAndTopicHashInEightBytes) {
    const std::string frame = createFrame0(0xdeadbeefu);
    ASSERT_EQ(frame.size(), 8u);
    EXPECT_EQ(getFrame0TopicId(frame), 0xdeadbeefu);
    EXPECT_EQ(getFrame0Version(frame), ZPB_VERSION);
    EXPECT_EQ(frame, createFrame0(0xdeadbeefu));
    EXPECT_NE(frame, createFrame0(0xdeadbeeeu));
}

// Seven bytes is the longest input still refused, and an empty frame is the other end of the
// range.
TEST(Frame0, RefusesAFrameShorterThanEightBytes) {
    EXPECT_THROW(getFrame0TopicId("1234567"), KivException);
    EXPECT_THROW(getFrame0Version(""), KivException);
}

TEST(FrameReading, ReadsFramesAndDropsTheRestOfAMessage) {
    zmq::context_t context;
    zmq::socket_t in(context, zmq::socket_type::pair);
    zmq::socket_t out(context, zmq::socket_type::pair);
    in.bind("inproc://frames-test");
    out.connect("inproc://frames-test");
    // Nothing has been sent yet, so the read has to fail at once instead of waiting for a frame.
    EXPECT_THROW(readFrame(in), KivException);

    out.send(zmq::str_buffer("one"), zmq::send_flags::sndmore);
    out.send(zmq::str_buffer("two"), zmq::send_flags::sndmore);
    out.send(zmq::str_buffer("three"), zmq::send_flags::none);
    out.send(zmq::str_buffer("next"), zmq::send_flags::none);
    zmq::pollitem_t item{in.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, std::chrono::milliseconds(1000));

    EXPECT_EQ(readFrame(in), "one");
    EXPECT_TRUE(getSocketHasRcvMore(in));
    // "two" and "three" are still unread here; going past the end of the message would swallow
    // "next" as well.
    discardFrames(in);
    EXPECT_EQ(readFrame(in), "next");
    EXPECT_FALSE(getSocketHasRcvMore(in));
}
