// The VornCmds client against a fake runtime: the test reads the requests the client sends
// and writes the replies it reads.

#include <vornif/VornCmdsAsync.hpp>
#include <vornif/zpb/StartGuidingArgsImpl.hpp>
#include <vornif/zpb/VornCmdsZpb.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// Checks how the VornCmds client numbers its requests, turns replies into results or exceptions,
// and ends calls that get no answer. The client is built on a FakeZpbKiv, so the test plays both
// the server and the runtime's event source: it takes a request from the fake, writes reply frames
// to the peer socket and then fires the event that makes the client read. The fixture's
// registration ties these steps together, so a client must be made before a reply is sent or an
// event fired. The time-out cases at the end call the transport's calculation directly, without a
// client.
extern "C" void* generated_zpb_Client_vornif_VornCmdsAsync(const std::string& uri,
                                                           const dov::kiv::Kiv::RrQosList& qos,
                                                           const dov::kiv::Kiv::Properties& properties,
                                                           const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);

namespace {

using dov::kiv::testing::FakeZpbKiv;
using generated::zpb::vornif::VornCmds_Reply;
using Transport = vornif::zpb::VornCmdsAsyncImpl::Handle::Transport;

// The time is in milliseconds; the clients made without this list have no time-out, so a call of
// theirs ends only by a reply, a disconnection or a close.
dov::kiv::Kiv::RrQosList replyTime(int ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

// The kind of exception a command's future holds, and its text.
std::pair<std::string, std::string> failureOf(boost::future<std::string>& future) {
    // get() blocks until the future is settled and uses it up, so each future can be passed here
    // once. Where a regression could leave a call pending for ever, the test first makes a bounded
    // wait.
    try {
        return {"value", future.get()};
    } catch (const vornif::VornException& e) {
        return {"VornException", e.getDesc()};
    } catch (const dov::kiv::UnhandledRemoteException& e) {
        return {"UnhandledRemoteException", e.what()};
    } catch (const dov::kiv::DataEntityNullException& e) {
        return {"DataEntityNullException", e.what()};
    } catch (const dov::kiv::HashMismatchException& e) {
        return {"HashMismatchException", e.what()};
    } catch (const dov::kiv::TimeoutException& e) {
        return {"TimeoutException", e.what()};
    } catch (const dov::kiv::KivException& e) {
        // Handlers are tried in order, so the general kind stands last; placed earlier it would
        // take over the kinds derived from it, and the tests could not tell them apart.
        return {"KivException", e.what()};
    }
}

// A test makes its client first, calls a command, takes the request and answers with the id found
// in it. The registration is that of the client made last, so a second makeClient would redirect
// replies and events away from the first client.
class ClientTransport : public testing::Test {
protected:
    std::unique_ptr<vornif::VornCmdsAsync> makeClient(const dov::kiv::Kiv::RrQosList& qos = {},
                                                      const dov::kiv::Kiv::Properties& properties = {}) {
        // The factory returns a bare void*, which carries no type and no owner: the cast must name
        // the very type the pointer was made from, and the unique_ptr takes over the deletion.
        auto client = std::unique_ptr<vornif::VornCmdsAsync>(static_cast<vornif::VornCmdsAsync*>(
            generated_zpb_Client_vornif_VornCmdsAsync("zpb.rr://127.0.0.1:1/VornCmds", qos, properties, kiv)));
        // Read right after the creation, while the latest registration is still this client's;
        // sendFrames and the fired events depend on it.
        registration = kiv->lastRegistration();
        return client;
    }

    // The next request a client sent: its header.
    dov::kiv::zpb::rr::ZpbHeader takeRequest() {
        std::vector<std::string> frames;
        EXPECT_TRUE(kiv->receiveFromDealers(frames));
        dov::kiv::zpb::rr::ZpbHeader header;
        // ASSERT cannot be used in a function that returns a value, so a wrong frame count is
        // recorded here and the check below keeps frames[2] from being read out of bounds. The
        // caller then gets an empty header, whose sequence reads as 0.
        EXPECT_EQ(frames.size(), 4u);
        if (frames.size() == 4u) {
            EXPECT_TRUE(header.ParseFromString(frames[2]));
        }
        return header;
    }

    // Sends the frames as one multipart message: with three frames, the first two carry sndmore
    // and the third ends the message. A failed ASSERT here leaves only this helper, and the test
    // goes on.
    void sendFrames(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            registration.peer->send(zmq::buffer(frames[i]),
                                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        // Delivery between the two sockets is asynchronous, so the event is fired only once the
        // client's socket has something to read; fired sooner, the client could find no message.
        zmq::pollitem_t item{registration.socket->handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1);
        kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);
    }

    void reply(int32_t id, const std::string& payload, int32_t version = dov::kiv::zpb::detail::ZpbKiv::ZPB_VERSION) {
        std::string frame0 = dov::kiv::zpb::detail::createFrame0(7);
        // The version is written over the fourth byte of the frame, which lets a test send a reply
        // of another protocol version while the rest stays well formed.
        frame0[3] = static_cast<char>(version);
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(id);
        std::string headerBytes;
        // Only the sequence is set; the partial form serializes the header even if required fields
        // are missing.
        header.SerializePartialToString(&headerBytes);
        sendFrames({frame0, headerBytes, payload});
    }

    // Builds the payload of a successful Ping; the id that links it to a call is added by reply().
    static std::string completedPing(const std::string& retval) {
        VornCmds_Reply reply;
        reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
        reply.mutable_data()->mutable_ping()->set_retval(retval);
        return reply.SerializePartialAsString();
    }

    std::shared_ptr<FakeZpbKiv> kiv = std::make_shared<FakeZpbKiv>();
    FakeZpbKiv::Registration registration;
};

// The first request read must be the Ping, with id 0, and the reply to id 0 must settle that call
// while GetCRef is still unanswered.
TEST_F(ClientTransport, RequestsCarryConsecutiveIdsAndTheServiceTypeHash) {
    auto client = makeClient();
    auto first = client->Ping();
    auto second = client->GetCRef();
    const auto h1 = takeRequest();
    const auto h2 = takeRequest();
    EXPECT_EQ(h1.sequence(), 0);
    EXPECT_EQ(h2.sequence(), 1);
    EXPECT_EQ(h1.type_hash(), 0x1c6fc2f3u);
    reply(0, completedPing("pong"));
    EXPECT_EQ(first.get(), "pong");
}

struct CompletionCase {
    const char* name;
    int code;
    // Unset and empty differ: without a message the client puts in "Unknown error message", while
    // an empty one stays empty, as in "Code:6 Message:".
    std::optional<std::string> message;
    // When true, the payload is the ReplyHeader itself instead of a VornCmds_Reply containing it;
    // the client has to understand both forms.
    bool bareHeader;
    // The kind and text are compared with the pair that failureOf returns, so "value" means that
    // the call succeeded.
    std::string kind;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const CompletionCase& value, std::ostream* os) { *os << value.name; }

class CompletionCodes : public ClientTransport, public testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionCodes, BecomeTheirExceptionKindAndText) {
    auto client = makeClient();
    auto future = client->Ping();
    const auto id = takeRequest().sequence();
    dov::kiv::zpb::rr::ReplyHeader header;
    header.set_code(static_cast<dov::kiv::zpb::rr::CompletionCode>(GetParam().code));
    if (GetParam().message) {
        header.set_message(*GetParam().message);
    }
    std::string payload;
    if (GetParam().bareHeader) {
        payload = header.SerializePartialAsString();
    } else {
        VornCmds_Reply reply;
        *reply.mutable_header() = header;
        payload = reply.SerializePartialAsString();
    }
    reply(id, payload);
    const auto failure = failureOf(future);
    EXPECT_EQ(failure.first, GetParam().kind);
    EXPECT_EQ(failure.second, GetParam().text);
}

// The text joins code and message: 7 with "Unknown" gives "Code:7 Message:Unknown". The last case
// is no failure: code 0 without data settles the call with an empty string.
INSTANTIATE_TEST_SUITE_P(
    Codes, CompletionCodes,
    testing::Values(
        CompletionCase{"Unhandled", 7, "Unknown", false, "UnhandledRemoteException", "Code:7 Message:Unknown"},
        CompletionCase{"DataEntityNull", 8, "null", false, "DataEntityNullException", "Code:8 Message:null"},
        CompletionCase{"HashMismatchBareHeader", 9, "type hash mismatch", true, "HashMismatchException",
                       "Code:9 Message:type hash mismatch"},
        CompletionCase{"InvalidWithoutText", 4, std::nullopt, false, "KivException",
                       "Code:4 Message:Unknown error message"},
        CompletionCase{"UnknownMethodEmptyText", 6, "", false, "KivException", "Code:6 Message:"},
        CompletionCase{"CompletedWithoutData", 0, std::nullopt, false, "value", ""}),
    [](const testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// The reply holds both a return value and an interface exception under code COMPLETED, so the code
// alone does not tell success; the exception must be looked for before the value is used.
TEST_F(ClientTransport, InterfaceExceptionInCompletedReplyWinsOverResult) {
    auto client = makeClient();
    auto future = client->Ping();
    VornCmds_Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_data()->mutable_ping()->set_retval("ignored");
    reply.mutable_data()->mutable_ping()->mutable_exvornexception()->set_desc("refused");
    // The local message hides the fixture's method of the same name, hence this->.
    this->reply(takeRequest().sequence(), reply.SerializePartialAsString());
    EXPECT_EQ(failureOf(future), std::make_pair(std::string("VornException"), std::string("refused")));
}

// Data of another command is an error, unlike a completed reply with no data at all, which counts
// as an empty result.
TEST_F(ClientTransport, RejectsReplyOfAnotherCommand) {
    auto client = makeClient();
    auto future = client->Ping();
    VornCmds_Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_data()->mutable_setcopt()->set_retval("not for Ping");
    this->reply(takeRequest().sequence(), reply.SerializePartialAsString());
    EXPECT_EQ(failureOf(future).first, "KivException");
}

TEST_F(ClientTransport, UnreadableReplyFailsItsCallAtOnce) {
    auto client = makeClient();
    auto future = client->Ping();
    VornCmds_Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_data()->mutable_ping()->mutable_exvornexception();  // its required desc is missing
    // The partial form is needed to get this message out without its required field; the client's
    // parsing then fails, and the id in the header still tells it which call to fail.
    this->reply(takeRequest().sequence(), reply.SerializePartialAsString());
    // No time-out is set: without an answer the call would wait for ever.
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(failureOf(future), std::make_pair(std::string("KivException"), std::string("Reply not recognized")));
}

// The server could only refuse such a request as unparsable; the caller learns at once which
// members it did not set, and nothing is sent.
TEST_F(ClientTransport, RefusesAnIncompleteArgumentNamingTheMembersNotSet) {
    auto client = makeClient();
    // The capture has to exist before the call, since it is to hold the error logged during it.
    dov::kiv::testing::LogCapture log("qem.kiv.zpb.client");
    auto args = std::make_shared<vornif::zpb::StartGuidingArgsImpl>();
    args->setCamera(static_cast<vorntypes::Camera>(1));
    try {
        // The refusal is thrown by the call itself, not stored in a future, so no get() is needed
        // to see it.
        client->StartGuiding(args);
        FAIL() << "an incomplete argument was sent";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Parameter args is incomplete, members not set: force");
    }
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Parameter args is incomplete, members not set: force"));

    args->setForce(true);
    auto accepted = client->StartGuiding(args);
    // The first request to arrive is the completed one, and it has id 0: the refused call sent
    // nothing and used up no id.
    EXPECT_EQ(takeRequest().sequence(), 0);
}

TEST_F(ClientTransport, ReplyOfAnotherProtocolVersionFailsEveryPendingCall) {
    auto client = makeClient();
    auto first = client->Ping();
    auto second = client->GetCRef();
    const auto id = takeRequest().sequence();
    // Takes the GetCRef request off the queue, so that the takeRequest further down returns the
    // request of the later Ping and its id.
    takeRequest();
    // No time-out is set: without the cancellation both calls would wait for ever.
    reply(id, completedPing("from another protocol"), dov::kiv::zpb::detail::ZpbKiv::ZPB_VERSION + 1);
    // The reply named only the first call's id, yet both must fail: a foreign version condemns the
    // connection, not a single call.
    for (auto* future : {&first, &second}) {
        ASSERT_EQ(future->wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(failureOf(*future), std::make_pair(std::string("KivException"), std::string("Client disconnected")));
    }
    // The client stays usable for calls made afterwards.
    auto later = client->Ping();
    reply(takeRequest().sequence(), completedPing("pong"));
    EXPECT_EQ(later.get(), "pong");
}

TEST_F(ClientTransport, DisconnectionFailsEveryPendingCallAndTellsListeners) {
    auto client = makeClient();
    std::vector<bool> told;
    // This local hides the fixture's registration, so the events below are fired through
    // this->registration. The vector is declared before it and so outlives it.
    auto registration = client->registerConnectionListener([&told](bool up) { told.push_back(up); });
    std::vector<boost::future<std::string>> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(client->GetCOpt());
    }
    kiv->fire(this->registration, dov::kiv::zpb::detail::CONNECTED);
    kiv->fire(this->registration, dov::kiv::zpb::detail::DISCONNECTED);
    for (auto& future : futures) {
        EXPECT_EQ(failureOf(future), std::make_pair(std::string("KivException"), std::string("Client disconnected")));
    }
    // One notice for each event, in the order fired: CONNECTED gives true, DISCONNECTED gives
    // false.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

TEST_F(ClientTransport, OverdueCallFailsWithTimeoutAtTheNextSweep) {
    auto client = makeClient(replyTime(100));
    auto future = client->Ping();
    // Sleeping 150 ms puts the call past its 100 ms limit before the heartbeat event makes the
    // client look for overdue calls; an event fired earlier than the limit would find none.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kiv->fire(registration, dov::kiv::zpb::detail::HEARTBEAT_REQUEST);
    EXPECT_EQ(failureOf(future), std::make_pair(std::string("TimeoutException"), std::string("timeout")));
}

TEST_F(ClientTransport, EmptyStructureArgumentFailsBeforeAnythingIsSent) {
    auto client = makeClient();
    try {
        client->StartGuiding(nullptr);
        FAIL() << "no exception";
    } catch (const dov::kiv::DataEntityNullException& e) {
        EXPECT_STREQ(e.what(), "Parameter args is NULL");
    }
    std::vector<std::string> frames;
    // A null argument is refused in the call itself; the short wait gives a wrongly sent request
    // time to show up.
    EXPECT_FALSE(kiv->receiveFromDealers(frames, std::chrono::milliseconds(100)));
}

TEST_F(ClientTransport, CloseFailsPendingCallsAndRefusesLaterOnes) {
    auto client = makeClient();
    auto pending = client->Ping();
    client->close();
    // Calls pending at the close fail through their futures with "Client disconnected", while a
    // call made afterwards throws IllegalStateException directly.
    EXPECT_EQ(failureOf(pending), std::make_pair(std::string("KivException"), std::string("Client disconnected")));
    try {
        client->Ping();
        FAIL() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    // Closing twice is allowed and must not throw.
    client->close();
}

// A promise destroyed unsettled would give the waiting caller a broken_promise error from boost;
// the close must instead settle it with the client's own exception.
TEST_F(ClientTransport, CloseFailsAWaitingConnectInsteadOfBreakingItsPromise) {
    auto client = makeClient();
    auto connected = client->asyncConnect();
    client->close();
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    try {
        connected.get();
        FAIL() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
}

TEST_F(ClientTransport, ClosingFromItsOwnConnectionListenerDoesNotTerminate) {
    auto client = makeClient();
    // The listener closes the client while the client is still notifying it. It holds the client
    // by reference, so the client is declared first and destroyed last.
    auto listener = client->registerConnectionListener([&client](bool) { client->close(); });
    kiv->fire(registration, dov::kiv::zpb::detail::CONNECTED);
    // Shows that the close made inside the listener really took effect.
    EXPECT_THROW(client->Ping(), dov::kiv::IllegalStateException);
}

struct TimeoutCase {
    const char* name;
    std::optional<int> replyTimeMs;
    std::optional<std::string> propertySeconds;
    // In milliseconds, whereas the property is a text in seconds; 2147483647 stands for no
    // time-out.
    long expected;
};

void PrintTo(const TimeoutCase& value, std::ostream* os) { *os << value.name; }

class CallTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(CallTimeout, FollowsReplyTimeThenPropertyThenNone) {
    dov::kiv::Kiv::RrQosList qos;
    if (GetParam().replyTimeMs) {
        qos = replyTime(*GetParam().replyTimeMs);
    }
    // Without a value the key is left out altogether, so a missing property is tested apart from
    // one set to "0".
    dov::kiv::Kiv::Properties properties;
    if (GetParam().propertySeconds) {
        properties["zpb.rr.callTimeoutSec"] = *GetParam().propertySeconds;
    }
    EXPECT_EQ(Transport::callTimeout(qos, properties), GetParam().expected);
}

// With 500 ms and "10" both given, the reply time wins and the result is 500. Alone, "3" becomes
// 3000, and "0" or "-2" mean no time-out rather than one that expires at once.
INSTANTIATE_TEST_SUITE_P(Sources, CallTimeout,
                         testing::Values(TimeoutCase{"ReplyTimeWinsOverProperty", 500, "10", 500},
                                         TimeoutCase{"PropertyInSeconds", std::nullopt, "3", 3000},
                                         TimeoutCase{"NeitherMeansNone", std::nullopt, std::nullopt, 2147483647L},
                                         TimeoutCase{"ZeroPropertyMeansNone", std::nullopt, "0", 2147483647L},
                                         TimeoutCase{"NegativePropertyMeansNone", std::nullopt, "-2", 2147483647L},
                                         TimeoutCase{"ReplyTimeAlone", 200, std::nullopt, 200}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

} // namespace
