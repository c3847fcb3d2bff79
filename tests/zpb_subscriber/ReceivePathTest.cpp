/*
 * Feeds hand-built multipart messages into subscribers through a fake runtime and checks what
 * comes out as samples, log records and leftover input. A test registers a subscriber, writes to
 * the peer end of its socket, then has the runtime report the socket as readable, by pump() or a
 * single fire(), and only then takes samples or looks at what the callbacks saw. Nothing is
 * received until that event is delivered. Most bad input is followed by a valid message, so that a
 * fault which disturbs the next message shows up too.
 */
#include "FakeRuntimeFixture.hpp"

#include <vornif/zpb/ApplyParamsArgsImpl.hpp>

#include <dov/kiv/util/DeliveryRun.hpp>

#include <sys/mman.h>

#include <algorithm>

#include <climits>
#include <functional>
#include <ostream>
#include <tuple>

namespace zpbsubscribertest {
namespace {

using dov::kiv::testing::FakeZpbKiv;
using dov::kiv::testing::LogCapture;

enum class Kind { Queued, Mrv };

// Lets the test framework print the kind by name in parameter listings and failure messages.
std::ostream& operator<<(std::ostream& out, Kind kind) { return out << (kind == Kind::Queued ? "Queued" : "Mrv"); }

// Either subscriber kind, registered with the fake runtime, behind the one question these
// tests ask: which samples it now hands out.
class Receiver {
public:
    // Exactly one of the two pointers is set, and the other methods choose the kind by it. init()
    // runs here, so the runtime already has a registration once the constructor returns.
    Receiver(Kind kind, const std::shared_ptr<FakeZpbKiv>& runtime, const dov::kiv::Kiv::Properties& properties = {}) {
        if (kind == Kind::Queued) {
            queued = std::make_shared<Queued>(URI, dov::kiv::Kiv::PsQosList{}, properties, runtime);
            queued->init();
        } else {
            mrv = std::make_shared<Mrv>(URI, dov::kiv::Kiv::PsQosList{}, properties, runtime);
            mrv->init();
        }
    }

    std::vector<std::shared_ptr<Type>> take() {
        return queued ? queued->read(0) : mrv->readMostRecent(std::chrono::milliseconds(0));
    }

    void close() { queued ? queued->close() : mrv->close(); }

private:
    std::shared_ptr<Queued> queued;
    std::shared_ptr<Mrv> mrv;
};

void expectOnlyRecords(const LogCapture& log) {
    // A refused message is described, never dumped.
    for (const auto& record : log.records()) {
        // The limit catches a message echoed into the log: the TopicFrameLonger case appends 300
        // characters to its topic frame, so a record quoting that frame would exceed 200.
        EXPECT_LT(record.message.size(), 200u) << record.message;
    }
}

struct BadMessage {
    const char* name;
    // A function rather than ready-made frames, so the frames are built when a test asks for them
    // and not while the table is being initialised.
    std::function<Frames()> frames;
    const char* loggedText;
};

std::ostream& operator<<(std::ostream& out, const BadMessage& bad) { return out << bad.name; }

std::string withOneByteChanged(std::string frame) {
    // Flipping the lowest bit always gives a different byte and keeps the length, so only a
    // comparison of the content can tell the frames apart. The frame must not be empty.
    frame.back() = static_cast<char>(frame.back() ^ 0x01);
    return frame;
}

std::string payloadWithoutForce() {
    Impl entity;
    entity.setCamera(vorntypes::IMG_GP1);
    // Clears the member's presence, which is not the same as setting it to false: a false value
    // would still be written and the message would be complete.
    entity.protobufMessage().clear_force();
    std::string bytes;
    // The partial form skips the check for required members, which this message would not pass.
    entity.protobufMessage().SerializePartialToString(&bytes);
    return bytes;
}

// Each row pairs a faulty message with the text that its single error record must contain. Rows
// that test one frame keep the others valid, so the refusal can only come from the frame in
// question.
const BadMessage BAD_MESSAGES[] = {
    {"OnlyTopicFrame", [] { return Frames{topicFrame()}; }, "Failed to process message. msg:"},
    {"NoPayloadFrame", [] { return Frames{topicFrame(), headerFrame(START_GUIDING_HASH)}; },
     "Failed to process message. msg:"},
    {"HeaderNotParsable", [] { return Frames{topicFrame(), std::string("\xff\xff\xff\x07", 4), payload(vorntypes::IMG_GP1, true)}; },
     "Parsing zpbHeader failed for"},
    {"EmptyPayload", [] { return Frames{topicFrame(), headerFrame(START_GUIDING_HASH), ""}; },
     "Parsing zpbDataEntity failed for"},
    {"PayloadMissingRequiredMember", [] { return Frames{topicFrame(), headerFrame(START_GUIDING_HASH), payloadWithoutForce()}; },
     "Parsing zpbDataEntity failed for"},
    {"PayloadCutShort",
     [] {
         // Dropping just the last byte leaves the payload's final field incomplete, the smallest
         // possible truncation.
         const std::string whole = payload(vorntypes::IMG_GP3, true);
         return Frames{topicFrame(), headerFrame(START_GUIDING_HASH), whole.substr(0, whole.size() - 1)};
     },
     "Parsing zpbDataEntity failed for"},
    {"TopicFrameOneByteOff",
     [] { return Frames{withOneByteChanged(topicFrame()), headerFrame(START_GUIDING_HASH), payload(vorntypes::IMG_GP1, true)}; },
     "Topic Id mismatch on received frame, expected: "},
    // A subscription matches on the frame's prefix, so such a frame does reach the subscriber.
    {"TopicFrameLonger",
     [] { return Frames{topicFrame() + std::string(300, 'x'), headerFrame(START_GUIDING_HASH), payload(vorntypes::IMG_GP1, true)}; },
     "Topic Id mismatch on received frame, expected: "},
    {"TypeHashOfAnotherType",
     [] { return Frames{topicFrame(), headerFrame(BLOCK_ARGS_HASH), payload(vorntypes::IMG_GP1, true)}; },
     "Remote data entity type hash does not match (-1715698463 != -444540869)."},
    {"ExtraFrame",
     [] { return Frames{topicFrame(), headerFrame(START_GUIDING_HASH), payload(vorntypes::IMG_GP1, true), "trailer"}; },
     "Message has more than three frames"},
};

class ReceiveRobustnessTest : public ::testing::TestWithParam<std::tuple<Kind, BadMessage>> {};

TEST_P(ReceiveRobustnessTest, RefusesBadMessageOnceAndDeliversTheNextIntact) {
    const auto& [kind, bad] = GetParam();
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    Receiver receiver(kind, runtime);
    // The registration carries both ends of the link: the test writes to peer, and the subscriber
    // reads from socket.
    const auto registration = runtime->lastRegistration();

    // Both messages are waiting before the first readable event. Frames left over from the bad one
    // would be taken as the start of the valid one, and the checks below would fail.
    send(*registration.peer, bad.frames());
    send(*registration.peer, validMessage(vorntypes::WFS_PDS, false));
    pump(*runtime, registration);

    const auto samples = receiver.take();
    // Stops here on any other count, since samples[0] is read next.
    ASSERT_EQ(samples.size(), 1u);
    // The bad rows use IMG_GP1 or IMG_GP3 where they name a camera, so WFS_PDS with force off can
    // only be the valid message.
    EXPECT_EQ(samples[0]->getCamera(), vorntypes::WFS_PDS);
    EXPECT_FALSE(samples[0]->getForce());
    EXPECT_EQ(vorn_test::recordsAtLeast(log, log4cplus::ERROR_LOG_LEVEL), 1u);
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, bad.loggedText));
    // Also catches a surplus frame, such as the trailer of ExtraFrame, left unread in the socket.
    EXPECT_FALSE(hasInput(*registration.socket, std::chrono::milliseconds(0)));
    expectOnlyRecords(log);
}

// Two kinds times ten messages give twenty tests.
INSTANTIATE_TEST_SUITE_P(BadMessages, ReceiveRobustnessTest,
                         ::testing::Combine(::testing::Values(Kind::Queued, Kind::Mrv), ::testing::ValuesIn(BAD_MESSAGES)),
                         [](const auto& info) {
                             // Builds names such as Queued_ExtraFrame. Test names must be unique
                             // and made of letters, digits and underscores, so the names in the
                             // table have to keep to that.
                             return std::string(std::get<0>(info.param) == Kind::Queued ? "Queued_" : "Mrv_") +
                                    std::get<1>(info.param).name;
                         });

TEST(RepeatedFaultTest, SameFaultOfThePublisherIsLoggedOnceAndThenCounted) {
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    Receiver receiver(Kind::Queued, runtime);
    const auto registration = runtime->lastRegistration();
    // Thirty identical faults must leave a single record at error level or above, so a publisher
    // that keeps failing does not flood the log. The valid message after them must still arrive.
    for (int i = 0; i < 30; ++i) {
        send(*registration.peer, Frames{topicFrame(), headerFrame(START_GUIDING_HASH), ""});
    }
    send(*registration.peer, validMessage(vorntypes::WFS_PDS, false));
    pump(*runtime, registration);

    EXPECT_EQ(receiver.take().size(), 1u);
    EXPECT_EQ(vorn_test::recordsAtLeast(log, log4cplus::ERROR_LOG_LEVEL), 1u);
}

struct HashCase {
    const char* name;
    const char* property;  // nullptr: not set
    uint32_t remoteHash;
    bool accepted;
};

class TypeHashCheckTest : public ::testing::TestWithParam<std::tuple<Kind, HashCase>> {};

TEST_P(TypeHashCheckTest, AcceptsOtherTypeHashOnlyWhenCheckIsDisabled) {
    const auto& [kind, hashCase] = GetParam();
    dov::kiv::Kiv::Properties properties;
    // A null pointer leaves the property out altogether, which tests the default separately from
    // an explicit "false".
    if (hashCase.property != nullptr) {
        properties["zpb.ps.disableTypeHashCheck"] = hashCase.property;
    }
    auto runtime = std::make_shared<FakeZpbKiv>();
    Receiver receiver(kind, runtime, properties);
    const auto registration = runtime->lastRegistration();

    // The payload is the subscriber's own type in every case, so only the hash in the header
    // decides whether the sample is accepted.
    send(*registration.peer, Frames{topicFrame(), headerFrame(hashCase.remoteHash), payload(vorntypes::IMG_GP1, true)});
    pump(*runtime, registration);

    EXPECT_EQ(receiver.take().size(), hashCase.accepted ? 1u : 0u);
}

// The foreign hash appears with the property absent, "false" and "true", and only "true" lets it
// through. With both kinds this makes eight tests.
INSTANTIATE_TEST_SUITE_P(Properties, TypeHashCheckTest,
                         ::testing::Combine(::testing::Values(Kind::Queued, Kind::Mrv),
                                            ::testing::Values(HashCase{"OwnHash", nullptr, START_GUIDING_HASH, true},
                                                              HashCase{"OtherHash", nullptr, BLOCK_ARGS_HASH, false},
                                                              HashCase{"OtherHashCheckOn", "false", BLOCK_ARGS_HASH, false},
                                                              HashCase{"OtherHashCheckOff", "true", BLOCK_ARGS_HASH, true})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Kind::Queued ? "Queued_" : "Mrv_") +
                                    std::get<1>(info.param).name;
                         });

// A subscriber that does not receive still empties its socket, one message per readable event,
// or the runtime would report the same input for ever.
template <typename S>
void expectDropsWhileNotRegistered() {
    LogCapture log("qem.kiv.zpb.subscriber");
    // Outlives the subscriber, which holds a share of the socket until it is destroyed.
    zmq::context_t context;
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = std::make_shared<S>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    zmq::socket_t peer(context, zmq::socket_type::pair);
    // In-process names belong to their context, and every call has its own, so both kinds can use
    // the same name.
    peer.bind("inproc://not-registered");
    auto socket = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pair);
    socket->connect("inproc://not-registered");
    // The socket is handed over, but init() has not yet seen it.
    subscriber->events(socket, dov::kiv::zpb::detail::REGISTERED);

    send(peer, validMessage());
    // Proves that input is waiting before the event is raised; without it the empty socket checked
    // below would prove nothing.
    ASSERT_TRUE(hasInput(*socket, std::chrono::milliseconds(200)));
    // The event is raised directly on the subscriber, because the fake runtime has no registration
    // to fire: init() was not called.
    subscriber->events(socket, dov::kiv::zpb::detail::POLLER_READABLE);

    EXPECT_FALSE(hasInput(*socket, std::chrono::milliseconds(0)));
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "Read data was called in INITIALIZING or CLOSED state. Ignoring..."));
}

TEST(InactiveSubscriberTest, QueuedDropsMessagesBeforeInitCompletes) { expectDropsWhileNotRegistered<Queued>(); }

TEST(InactiveSubscriberTest, MrvDropsMessagesBeforeInitCompletes) { expectDropsWhileNotRegistered<Mrv>(); }

class ClosedSubscriberTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ClosedSubscriberTest, DropsMessagesThatArriveAfterClose) {
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    Receiver receiver(GetParam(), runtime);
    const auto registration = runtime->lastRegistration();
    // The copied registration still holds both ends of the link, so messages can be sent and
    // events delivered after the close.
    receiver.close();

    send(*registration.peer, validMessage());
    send(*registration.peer, validMessage());
    // Two messages are waiting and the expected result is 2: a closed subscriber drops one message
    // per readable event.
    EXPECT_EQ(pump(*runtime, registration), 2);

    EXPECT_FALSE(hasInput(*registration.socket, std::chrono::milliseconds(0)));
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "Read data was called in INITIALIZING or CLOSED state. Ignoring..."));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedSubscriberTest, ::testing::Values(Kind::Queued, Kind::Mrv));

// Address space for a payload longer than INT_MAX bytes; the pages are never touched, so it
// costs no memory.
class HugeBuffer {
public:
    explicit HugeBuffer(std::size_t size) : size(size) {
        // MAP_NORESERVE asks the system to set no swap space aside for the mapping. A failure
        // leaves MAP_FAILED in data, which the test checks before use.
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~HugeBuffer() {
        // A failed mapping has nothing to release.
        if (data != MAP_FAILED) {
            ::munmap(data, size);
        }
    }
    // The object owns the mapping, and a copy would unmap the same range a second time.
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;

    void* data;
    std::size_t size;
};

TEST(OversizedPayloadTest, PayloadBeyondParserLimitIsDroppedNotCutShort) {
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    Receiver receiver(Kind::Queued, runtime);
    const auto registration = runtime->lastRegistration();
    // The cast comes first so that the sum is done in size_t: 2147483647 + 2 is 2147483649, which
    // no longer fits an int and would overflow if added as one.
    HugeBuffer huge(static_cast<std::size_t>(INT_MAX) + 2);
    ASSERT_NE(huge.data, MAP_FAILED);
    // Handed over by reference: the in-process transport does not copy it.
    ASSERT_TRUE(registration.peer->send(zmq::buffer(topicFrame()), zmq::send_flags::sndmore));
    // The first two frames carry sndmore and the payload does not, so the three form one message.
    ASSERT_TRUE(registration.peer->send(zmq::buffer(headerFrame(START_GUIDING_HASH)), zmq::send_flags::sndmore));
    // The release function does nothing, because the mapping belongs to huge. The buffer must
    // therefore stay mapped until the message has been received and dropped.
    zmq::message_t hugePayload(huge.data, huge.size, [](void*, void*) {}, nullptr);
    ASSERT_TRUE(registration.peer->send(hugePayload, zmq::send_flags::none));
    send(*registration.peer, validMessage(vorntypes::IMG_GP3, true));
    pump(*runtime, registration);

    const auto samples = receiver.take();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->getCamera(), vorntypes::IMG_GP3);
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Parsing zpbDataEntity failed for"));
}

// What the kept object of a delivery run records: that the run has ended.
struct EndOfRun : dov::kiv::util::DeliveryRun::Kept {
    // Holds a reference to the flag, so the flag has to outlive the run that keeps this object.
    explicit EndOfRun(bool& ended) : ended(ended) {}
    // The run destroys what it keeps when it ends, so this destructor is the signal that the run
    // is over.
    ~EndOfRun() override { ended = true; }
    bool& ended;
};

TEST(BatchedReceiveTest, MessagesWaitingTogetherReachTheSubscriptionInOneRun) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = std::make_shared<Queued>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    subscriber->init();
    const auto registration = runtime->lastRegistration();
    std::vector<vorntypes::Camera> cameras;
    std::vector<dov::kiv::util::DeliveryRun*> runs;
    bool runEnded = false;
    auto subscription = subscriber->subscribeAsync(
        dov::kiv::ps::DataEventFilter<Type>(), [&](dov::kiv::ps::Subscriber<Type>&, const dov::kiv::ps::DataEvent<Type>& event) {
            cameras.push_back(event.getData()->getCamera());
            auto* run = dov::kiv::util::DeliveryRun::current();
            runs.push_back(run);
            // Kept objects are looked up by key, here the flag's address. The first callback
            // stores the marker and later ones in the same run find it.
            if (run != nullptr && run->kept(&runEnded) == nullptr) {
                run->keep(&runEnded, std::make_unique<EndOfRun>(runEnded));
            }
            // Had each message been given a run of its own, the marker would have been destroyed
            // after the first and this would fail on the second.
            EXPECT_FALSE(runEnded);
        });
    const std::vector<vorntypes::Camera> sent{vorntypes::IMG_GP1, vorntypes::IMG_GP2, vorntypes::IMG_GP3,
                                              vorntypes::WFS_PDS};
    send(*registration.peer, validMessage(sent[0], true));
    // A refused message in the middle must not split the run.
    send(*registration.peer, Frames{topicFrame(), headerFrame(START_GUIDING_HASH), ""});
    // Starts at 1 because sent[0] went out ahead of the bad message.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        send(*registration.peer, validMessage(sent[i], true));
    }
    ASSERT_TRUE(hasInput(*registration.socket, std::chrono::milliseconds(200)));

    // Fired once and not pumped: this single event has to drain all five messages, four valid and
    // one bad.
    runtime->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);

    EXPECT_EQ(cameras, sent);
    // Checked before runs.front() is read, which needs a non-empty vector.
    ASSERT_EQ(runs.size(), sent.size());
    EXPECT_NE(runs.front(), nullptr);
    // Every callback must have seen the same run object as the first one.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), runs.front()), static_cast<long>(runs.size()));
    EXPECT_TRUE(runEnded);
    // Outside a delivery there is no current run.
    EXPECT_EQ(dov::kiv::util::DeliveryRun::current(), nullptr);
    EXPECT_FALSE(hasInput(*registration.socket, std::chrono::milliseconds(0)));
    // The callback captures locals of this test by reference, so the subscription is dropped while
    // they still exist.
    subscription.reset();
    subscriber->close();
}

// Samples of a quarter of a megabyte waiting together are parsed one at a time, each once the
// one before has been delivered: an entity kept by nobody is then given back before the next is
// parsed, which is parsed into its memory rather than into pages fresh from the system. Small
// ones still go together (above).
TEST(BatchedReceiveTest, LargeSamplesWaitingTogetherAreParsedEachAfterTheOneBeforeIsDelivered) {
    using Large = vornif::ApplyParamsArgs;
    using LargeImpl = vornif::zpb::ApplyParamsArgsImpl;
    constexpr int SAMPLES = 4;
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = std::make_shared<dov::kiv::zpb::detail::ps::ZpbSubscriber<Large, LargeImpl>>(
        URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    subscriber->init();
    const auto registration = runtime->lastRegistration();
    int delivered = 0;
    int deliveredWithTheNextUnread = 0;
    auto subscription = subscriber->subscribeAsync(
        dov::kiv::ps::DataEventFilter<Large>(),
        [&](dov::kiv::ps::Subscriber<Large>&, const dov::kiv::ps::DataEvent<Large>&) {
            ++delivered;
            // Looks at the socket from inside the delivery. Input still waiting means that the
            // next sample has not yet been read, let alone parsed.
            deliveredWithTheNextUnread += hasInput(*registration.socket, std::chrono::milliseconds(0)) ? 1 : 0;
        });
    LargeImpl entity;
    // 256 * 1024 is 262144 bytes, which makes the sample large enough to be handled singly.
    entity.setTarget(std::string(256 * 1024, 'x'));
    entity.setReset(true);
    std::string bytes;
    entity.protobufMessage().SerializePartialToString(&bytes);
    // The hash has to be that of the large type; the one for the other tests' type would get these
    // samples refused.
    const std::string header = headerFrame(dov::kiv::zpb::detail::ps::ZpbTypeHash<Large>::value);
    for (int i = 0; i < SAMPLES; ++i) {
        send(*registration.peer, Frames{topicFrame(), header, bytes});
    }
    ASSERT_TRUE(hasInput(*registration.socket, std::chrono::milliseconds(200)));

    pump(*runtime, registration);

    EXPECT_EQ(delivered, SAMPLES);
    // With four samples, the first three deliveries each find the next one waiting and the last
    // finds none, so 3 is expected. Reading all of them before delivering would give 0.
    EXPECT_EQ(deliveredWithTheNextUnread, SAMPLES - 1);
    subscription.reset();
    subscriber->close();
}

} // namespace
} // namespace zpbsubscribertest
