/*
 * Exercises multipart messages on real in-process ZeroMQ sockets, reading them with MessageReader
 * and sending them with sendMessage. The concern throughout is message boundaries: a message that
 * is faulty, refused, dropped or cut off must not leave frames that run into the next one. Reading
 * tests therefore queue a good message behind the one under test and check that it arrives whole.
 * The sending tests do the same around missing peers, unknown routes and a connection lost between
 * frames.
 */
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace dov::kiv::zpb::detail;

namespace {

std::string header(uint32_t sequence) {
    dov::kiv::zpb::rr::ZpbHeader h;
    h.set_sequence(sequence);
    return h.SerializeAsString();
}

// Gives up after two seconds with false, so a lost message fails a test instead of hanging it.
bool waitForInput(zmq::socket_t& socket) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, std::chrono::milliseconds(2000)) == 1;
}

// Every frame of the next message on `socket`.
std::vector<std::string> receiveAll(zmq::socket_t& socket) {
    std::vector<std::string> frames;
    // An empty result means that no message came in time.
    if (!waitForInput(socket)) {
        return frames;
    }
    zmq::message_t frame;
    do {
        // Not waiting is enough after the poll: ZeroMQ delivers a multipart message as a whole, so
        // once its first frame can be read the others can too.
        if (!socket.recv(frame, zmq::recv_flags::dontwait)) {
            break;
        }
        frames.push_back(frame.to_string());
    } while (frame.more());
    return frames;
}

// The context is declared first and so destroyed last; ending a context waits until its sockets
// are closed.
struct Pair {
    zmq::context_t context;
    zmq::socket_t in{context, zmq::socket_type::pair};
    zmq::socket_t out{context, zmq::socket_type::pair};
    Pair() {
        in.bind("inproc://message-wire");
        out.connect("inproc://message-wire");
    }
    void send(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Only the last frame goes without sndmore, which is what ends the message.
            out.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }
};

const std::string OWN = createFrame0(0x01020304u);
// Differs from OWN in the topic hash alone, by one, and so has the same version.
const std::string OTHER = createFrame0(0x01020305u);
// Keeps the last four bytes of OWN, its topic, behind another version. The explicit length is
// needed because the literal begins with zero bytes.
const std::string OTHER_VERSION = std::string("\x00\x00\x00\x63", 4) + OWN.substr(4);

// A message of the wire and where a reader with a bound of 64 bytes stops in it.
struct ReadCase {
    const char* name;
    std::vector<std::string> frames;
    TopicCheck check;
    ReadResult head;
    // Compared only when head is READ; in the other cases the value is a filler.
    ReadResult payload;
};

// Lets a failing case be printed by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class MessageReading : public ::testing::TestWithParam<ReadCase> {};

// The first reader stops wherever the case makes it stop and then goes out of scope, which drops
// the unread frames. The second reader must find OWN as its first frame; a leftover frame would
// show up as a wrong topic or header.
TEST_P(MessageReading, StopsAtTheFirstFaultAndLeavesTheNextMessageWhole) {
    const ReadCase& c = GetParam();
    Pair wire;
    wire.send(c.frames);
    wire.send({OWN, header(7), "next"});
    ASSERT_TRUE(waitForInput(wire.in));
    {
        MessageReader reader(wire.in, 64);
        ASSERT_TRUE(reader.begin());
        const ReadResult head = reader.readHead(c.check, OWN);
        EXPECT_EQ(head, c.head);
        if (head == ReadResult::READ) {
            EXPECT_EQ(reader.readPayload(), c.payload);
        }
    }
    MessageReader next(wire.in, 64);
    ASSERT_TRUE(next.begin());
    ASSERT_EQ(next.readHead(TopicCheck::SAME_FRAME, OWN), ReadResult::READ);
    EXPECT_EQ(next.header().sequence(), 7u);
    ASSERT_EQ(next.readPayload(), ReadResult::READ);
    EXPECT_EQ(next.payload().to_string(), "next");
    // Both messages are used up, so begin reports that there is nothing to read.
    EXPECT_FALSE(next.begin());
}

// The bound counts the frames together: in headerOverTheBound the topic takes 8 bytes and the
// header 60, each below 64 but 68 in sum. That header is reported as TOO_LARGE and not BAD_HEADER,
// so size is judged before content. SAME_VERSION accepts another topic and even bytes after the
// eighth, whereas SAME_FRAME refuses a single extra byte. A missing payload shows only in
// readPayload, after the head was read successfully.
INSTANTIATE_TEST_SUITE_P(
    Wire, MessageReading,
    ::testing::Values(
        ReadCase{"whole", {OWN, header(1), "payload"}, TopicCheck::SAME_FRAME, ReadResult::READ, ReadResult::READ},
        ReadCase{"anyTopicOfTheVersion", {OTHER + "tail", header(1), "p"}, TopicCheck::SAME_VERSION,
                 ReadResult::READ, ReadResult::READ},
        ReadCase{"shortTopic", {"1234567", header(1), "p"}, TopicCheck::SAME_VERSION, ReadResult::SHORT_TOPIC,
                 ReadResult::READ},
        ReadCase{"otherTopic", {OTHER, header(1), "p"}, TopicCheck::SAME_FRAME, ReadResult::OTHER_TOPIC,
                 ReadResult::READ},
        ReadCase{"longerTopic", {OWN + "x", header(1), "p"}, TopicCheck::SAME_FRAME, ReadResult::OTHER_TOPIC,
                 ReadResult::READ},
        ReadCase{"otherVersion", {OTHER_VERSION, header(1), "p"}, TopicCheck::SAME_VERSION,
                 ReadResult::OTHER_VERSION, ReadResult::READ},
        ReadCase{"topicOverTheBound", {OWN + std::string(60, 'x'), header(1), "p"}, TopicCheck::SAME_VERSION,
                 ReadResult::TOO_LARGE, ReadResult::READ},
        ReadCase{"topicAlone", {OWN}, TopicCheck::SAME_FRAME, ReadResult::TOO_FEW_FRAMES, ReadResult::READ},
        ReadCase{"noHeader", {OWN, "\xff\xff", "p"}, TopicCheck::SAME_FRAME, ReadResult::BAD_HEADER,
                 ReadResult::READ},
        ReadCase{"headerOverTheBound", {OWN, std::string(60, '\0'), "p"}, TopicCheck::SAME_FRAME,
                 ReadResult::TOO_LARGE, ReadResult::READ},
        ReadCase{"noPayload", {OWN, header(1)}, TopicCheck::SAME_FRAME, ReadResult::READ,
                 ReadResult::TOO_FEW_FRAMES},
        ReadCase{"payloadOverTheBound", {OWN, header(1), std::string(60, 'p')}, TopicCheck::SAME_FRAME,
                 ReadResult::READ, ReadResult::TOO_LARGE},
        ReadCase{"surplusFrames", {OWN, header(1), "p", "q", "r"}, TopicCheck::SAME_FRAME, ReadResult::READ,
                 ReadResult::SURPLUS_FRAMES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageReading, DiscardsWhatIsLeftWhenTheReaderGoesUnasked) {
    Pair wire;
    wire.send({OWN, header(1), "payload", "surplus"});
    wire.send({"next"});
    ASSERT_TRUE(waitForInput(wire.in));
    {
        MessageReader reader(wire.in, -1);
        ASSERT_TRUE(reader.begin());
        EXPECT_TRUE(reader.hasMore());
    }
    // receiveAll returns one message, so a frame left over from the first would appear here in
    // place of "next".
    EXPECT_EQ(receiveAll(wire.in), std::vector<std::string>{"next"});
}

TEST(MessageReading, TakesARoutersOwnFrameOutsideTheBound) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, std::string(40, 'r'));
    router.bind("inproc://message-wire-routed");
    dealer.connect("inproc://message-wire-routed");
    ASSERT_TRUE(sendMessage(dealer, {OWN, header(3), std::string("payload")}).sent());
    ASSERT_TRUE(waitForInput(router));

    // Exactly the 8 bytes of OWN, the header and the 7 bytes of "payload". Counting the 40-byte
    // route as well would exceed the bound and fail the read.
    MessageReader reader(router, static_cast<int64_t>(OWN.size() + header(3).size() + 7));
    std::string route;
    ASSERT_TRUE(reader.beginRouted(route));
    EXPECT_EQ(route, std::string(40, 'r'));
    ASSERT_EQ(reader.readHead(TopicCheck::SAME_VERSION), ReadResult::READ);
    EXPECT_EQ(reader.topicIdentity(), OWN);
    EXPECT_EQ(reader.topicId(), 0x01020304u);
    EXPECT_EQ(reader.version(), ZPB_VERSION);
    ASSERT_EQ(reader.readPayload(), ReadResult::READ);
    EXPECT_EQ(reader.payload().to_string(), "payload");
}

TEST(MessageSending, ADealerWithoutAPeerRefusesAtTheFirstFrameAndKeepsNothingOfIt) {
    zmq::context_t context;
    // Neither bound nor connected, so there is no peer to queue a frame for.
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    const SendOutcome refused = sendMessage(dealer, {std::string("lost"), std::string("lost too")});
    EXPECT_EQ(refused.result, SendOutcome::REFUSED);
    EXPECT_EQ(refused.frame, 0u);
    // Having no peer is told apart from a socket failure: the result is REFUSED, yet the error
    // stays 0.
    EXPECT_EQ(refused.error, 0);

    zmq::socket_t peer(context, zmq::socket_type::router);
    peer.bind("inproc://message-wire-late");
    dealer.connect("inproc://message-wire-late");
    zmq::message_t payload(std::string("three"));
    // This is the first message the peer can get, so any remnant of the refused one would come out
    // ahead of "one".
    ASSERT_TRUE(sendMessage(dealer, {std::string("one"), std::string("two"), payload}).sent());
    EXPECT_EQ(payload.size(), 0u) << "the socket takes the message over";
    auto frames = receiveAll(peer);
    ASSERT_EQ(frames.size(), 4u);
    // The ROUTER puts the sender's route in front, which makes four frames of three; the
    // comparison skips it.
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.end()),
              (std::vector<std::string>{"one", "two", "three"}));
}

// A ROUTER takes a message for a route it does not know at the first frame and drops the rest
// without a word; the frames handed after it must not run into the next message.
TEST(MessageSending, AMessageARouterDropsEndsWhereItsLastFrameWasHanded) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, std::string("known"));
    router.bind("inproc://message-wire-router");
    dealer.connect("inproc://message-wire-router");
    ASSERT_TRUE(sendMessage(dealer, {std::string("hello")}).sent());
    // Receiving the greeting, as route and text, ensures that the router knows the route "known"
    // before anything is sent to it.
    ASSERT_EQ(receiveAll(router).size(), 2u);

    std::vector<zmq::message_t> dropped;
    for (const char* part : {"unknown", "a", "b", "c"}) {
        dropped.emplace_back(std::string(part));
    }
    // Reported as sent although nobody receives it: by default a ROUTER discards a message for an
    // unknown route without an error.
    EXPECT_TRUE(sendMessage(router, dropped).sent());
    ASSERT_TRUE(sendMessage(router, {std::string("known"), std::string("x"), std::string("y")}).sent());
    // The router uses up "known" as the route, so only the two frames after it arrive. Had the
    // dropped message still been open, "known" would have been taken for one of its frames.
    EXPECT_EQ(receiveAll(dealer), (std::vector<std::string>{"x", "y"}));
}

// What the sender's rule rests on: a DEALER whose connection goes between the frames of a message
// drops the rest of it up to its last frame, whatever it reports for each. Handed every frame,
// the message ends there and the next one reaches the other peer whole; a sender that stops at
// the failed frame leaves the socket dropping the next message's first frames.
struct LostMidMessageCase {
    const char* name;
    bool handsEveryFrame;
};

std::ostream& operator<<(std::ostream& out, const LostMidMessageCase& c) { return out << c.name; }

class LostMidMessage : public ::testing::TestWithParam<LostMidMessageCase> {};

TEST_P(LostMidMessage, EndsWhereTheLastFrameIsHanded) {
    for (int round = 0; round < 20; ++round) {
        zmq::context_t context;
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        zmq::socket_t leaving(context, zmq::socket_type::router);
        zmq::socket_t staying(context, zmq::socket_type::router);
        leaving.set(zmq::sockopt::linger, 0);
        leaving.bind("inproc://lost-leaving");
        staying.bind("inproc://lost-staying");
        dealer.connect("inproc://lost-leaving");
        dealer.connect("inproc://lost-staying");
        // The first message goes to the first peer, the next one to the other.
        ASSERT_TRUE(dealer.send(zmq::str_buffer("first"), zmq::send_flags::sndmore | zmq::send_flags::dontwait));
        leaving.close();
        // The close is completed on a ZeroMQ background thread, so the dealer needs a moment
        // before it can notice the loss.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The outcome is ignored on purpose, since the rule tested must hold whatever this send
        // reports.
        const bool second = dealer.send(zmq::str_buffer("second"), zmq::send_flags::sndmore | zmq::send_flags::dontwait)
                                .has_value();
        (void)second;
        // "last" has no sndmore and so ends the broken message. Without it the socket still counts
        // itself inside that message when the next one is sent.
        if (GetParam().handsEveryFrame) {
            (void)dealer.send(zmq::str_buffer("last"), zmq::send_flags::dontwait);
        }
        // In the stopping case "next" and "whole" are swallowed as the tail of the broken message
        // while the send still succeeds. "whole" ends that tail, so "after" is the first message
        // to get through.
        ASSERT_TRUE(sendMessage(dealer, {std::string("next"), std::string("whole")}).sent());
        ASSERT_TRUE(sendMessage(dealer, {std::string("after")}).sent());
        // Reads one message only; when every frame was handed, "after" stays in the queue unread.
        auto frames = receiveAll(staying);
        ASSERT_FALSE(frames.empty()) << "round " << round;
        const std::vector<std::string> first(frames.begin() + 1, frames.end());
        if (GetParam().handsEveryFrame) {
            EXPECT_EQ(first, (std::vector<std::string>{"next", "whole"})) << "round " << round;
        } else {
            EXPECT_EQ(first, std::vector<std::string>{"after"}) << "round " << round << ": the next message was lost";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, LostMidMessage,
                         ::testing::Values(LostMidMessageCase{"handingEveryFrame", true},
                                           LostMidMessageCase{"stoppingAtTheFailedFrame", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageSending, SendsPartsFromTheOneAskedFor) {
    Pair wire;
    std::vector<zmq::message_t> parts;
    for (const char* part : {"route", "one", "two"}) {
        parts.emplace_back(std::string(part));
    }
    // Starting at index 1 leaves the part before it alone: parts[0] still holds "route"
    // afterwards, whereas a part that is sent gets emptied.
    ASSERT_TRUE(sendMessage(wire.out, parts, 1).sent());
    EXPECT_EQ(receiveAll(wire.in), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(parts[0].to_string(), "route");
}

} // namespace
