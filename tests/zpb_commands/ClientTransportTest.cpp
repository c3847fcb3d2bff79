// Every command-service client against a fake runtime: the test reads the requests the client
// sends and writes the replies it reads, so that it can answer with what no server of ours
// sends.

#include <PelkifZpbCommandCases.hpp>
#include <VornifZpbCommandCases.hpp>

#include <pelkif/zpb/PelkCmdsZpb.hpp>
#include <vornif/zpb/StartGuidingArgsImpl.hpp>
#include <vornif/zpb/VornCmdsZpb.hpp>

#include <kiv/zpb/detail/rr/SyncReplyWait.hpp>
#include <kiv/zpb/src/ClientTransport.hpp>

#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/ReplyWait.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dov::kiv::testing::FakeZpbKiv;
using zpb_commands::CommandCase;
using zpb_commands::replyTime;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using VornCmdsCase = CommandCase<vornif::VornCmds>;
using PelkCmdsCase = CommandCase<pelkif::PelkCmds>;

// The service type hash each interface's requests carry.
template <typename Case>
constexpr std::uint32_t typeHashOf();
// The primary template has no body, so an interface added to Cases needs its own specialization
// here before the test that reads the request headers will build.
template <>
constexpr std::uint32_t typeHashOf<VornCmdsCase>() { return 0x1c6fc2f3u; }
template <>
constexpr std::uint32_t typeHashOf<PelkCmdsCase>() { return 0xeb759d6bu; }

// How a command's future ends: its value, or the kind of exception and its text.
using Outcome = std::pair<std::string, std::string>;

// Turns the end of a call into a comparable pair, so that one expected Outcome serves futures and
// synchronous calls alike. The first matching handler decides: Case::Exception is tried first, and
// KivException stands last so that it takes only what the more precise kinds above it left. An
// exception of a kind not listed leaves the function and fails the test.
template <typename Case, typename Call>
Outcome outcomeOfCall(Call&& call) {
    try {
        return {"value", call()};
    } catch (const typename Case::Exception& e) {
        return {"InterfaceException", Case::describe(e)};
    } catch (const dov::kiv::UnhandledRemoteException& e) {
        return {"UnhandledRemoteException", e.what()};
    } catch (const dov::kiv::DataEntityNullException& e) {
        return {"DataEntityNullException", e.what()};
    } catch (const dov::kiv::HashMismatchException& e) {
        return {"HashMismatchException", e.what()};
    } catch (const dov::kiv::TimeoutException& e) {
        return {"TimeoutException", e.what()};
    } catch (const dov::kiv::KivException& e) {
        return {"KivException", e.what()};
    }
}

template <typename Case>
Outcome outcomeOf(boost::future<std::string>& future) {
    // get() blocks until the call has ended and takes the result out of the future, so pass each
    // future here once. A test whose call might never end waits with a limit first.
    return outcomeOfCall<Case>([&future] { return future.get(); });
}

// What a call already under way gets when the connection drops, when a reply has another protocol
// version or when the client is closed. A call made after the close fails differently, with an
// IllegalStateException saying "ClientAsync closed".
const Outcome disconnected{"KivException", "Client disconnected"};

// The reply message's case of the command numbered `number`.
Message& outOf(Message& data, int number) {
    // MutableMessage creates the submessage if it is not there yet, so that merely asking for it
    // marks it as present in the reply. Going by field number lets the same tests serve both
    // interfaces. The number must belong to a message field of `data`, since the lookup gives null
    // for an unknown one and the result is used unchecked.
    return *data.GetReflection()->MutableMessage(&data, data.GetDescriptor()->FindFieldByNumber(number));
}

void setRetval(Message& out, const std::string& value) {
    // The field is looked up by name, so this works only for commands whose reply has a string
    // field called "retval".
    out.GetReflection()->SetString(&out, out.GetDescriptor()->FindFieldByName("retval"), value);
}

// Plays the runtime's side for one client at a time. A test makes a client, starts a call, takes
// the request to learn its id, replies with that id and then looks at the future. Both factories
// overwrite `registration`, through which replies and events travel, so a second client made in
// the same test would receive them in place of the first.
template <typename Case>
class ClientTransport : public testing::Test {
protected:
    using Command = typename decltype(Case::commands())::value_type;
    using AsyncClient = typename Case::Async;

    // Call this before reply(), queueFrames() or a fire() on `registration`, which is empty until
    // a client has been made. The returned unique_ptr owns the client, and the static_cast relies
    // on the entry function having created exactly a Case::Async.
    std::unique_ptr<typename Case::Async> makeClient(const dov::kiv::Kiv::RrQosList& qos = {},
                                                     const dov::kiv::Kiv::Properties& properties = {}) {
        const std::string uri = std::string("zpb.rr://127.0.0.1:1/") + Case::name;
        auto client = std::unique_ptr<typename Case::Async>(
            static_cast<typename Case::Async*>(Case::asyncClientEntry(uri, qos, properties, kiv)));
        registration = kiv->lastRegistration();
        return client;
    }

    std::unique_ptr<typename Case::Sync> makeSyncClient(const dov::kiv::Kiv::RrQosList& qos = {},
                                                        const dov::kiv::Kiv::Properties& properties = {}) {
        const std::string uri = std::string("zpb.rr://127.0.0.1:1/") + Case::name;
        auto client = std::unique_ptr<typename Case::Sync>(
            static_cast<typename Case::Sync*>(Case::syncClientEntry(uri, qos, properties, kiv)));
        // Read straight after the creation, while the last registration is still this client's.
        registration = kiv->lastRegistration();
        return client;
    }

    // The next request a client sent: its header.
    dov::kiv::zpb::rr::ZpbHeader takeRequest() {
        std::vector<std::string> frames;
        // The ASSERT macros need a function returning void, so the checks here are EXPECT ones.
        // After a failure the caller gets a default header and the test goes on with it.
        EXPECT_TRUE(kiv->receiveFromDealers(frames));
        dov::kiv::zpb::rr::ZpbHeader header;
        EXPECT_EQ(frames.size(), 4u);
        // A request must have exactly four frames, with the header in the third. The size is
        // checked again because EXPECT_EQ does not stop, and frames[2] might not exist.
        if (frames.size() == 4u) {
            EXPECT_TRUE(header.ParseFromString(frames[2]));
        }
        return header;
    }

    // Puts a message on the client's reply socket without telling the client.
    void queueFrames(const std::vector<std::string>& frames) {
        // Every frame but the last is sent with sndmore, so that the client receives one multipart
        // message. The three frames of replyFrames() go out as more, more, last. Without the flag
        // they would arrive as three separate messages.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            registration.peer->send(zmq::buffer(frames[i]),
                                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }

    // Tells the client, once, that its reply socket is readable.
    void fireReadable() {
        // Sending on the peer does not mean that the message has arrived, so this waits up to two
        // seconds for the client's socket to become readable before it fires the event. Otherwise
        // the client could be told to read while there is nothing to read yet. The ASSERT leaves
        // only this helper, not the test that called it.
        zmq::pollitem_t item{registration.socket->handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1);
        kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);
    }

    // One message and one event. Tests that want several replies read together call queueFrames()
    // repeatedly and then fireReadable() once.
    void sendFrames(const std::vector<std::string>& frames) {
        queueFrames(frames);
        fireReadable();
    }

    static std::vector<std::string> replyFrames(int32_t id, const std::string& payload,
                                                int32_t version = dov::kiv::zpb::detail::ZPB_VERSION) {
        std::string frame0 = dov::kiv::zpb::detail::createFrame0(7);
        // The fourth byte of the first frame holds the protocol version. It is overwritten here so
        // that a test can pass ZPB_VERSION + 1 and leave the rest of the reply well formed.
        frame0[3] = static_cast<char>(version);
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(id);
        std::string headerBytes;
        // The partial form serializes even when required fields are unset; only the sequence, by
        // which the client finds the call, is filled in.
        header.SerializePartialToString(&headerBytes);
        return {frame0, headerBytes, payload};
    }

    // `id` is the sequence taken from the request. Passing another one addresses a different call,
    // or none at all.
    void reply(int32_t id, const std::string& payload, int32_t version = dov::kiv::zpb::detail::ZPB_VERSION) {
        sendFrames(replyFrames(id, payload, version));
    }

    // A completed reply whose case of the command numbered `number` is filled by `fill`.
    static std::string completed(int number, const std::function<void(Message&)>& fill) {
        // `fill` runs before this function returns, so whatever it writes to captured variables
        // can be used as soon as the payload exists. The message is serialized partially, which
        // lets `fill` leave required members out on purpose and so build a reply that the client
        // cannot read.
        typename Case::Reply reply;
        reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
        fill(outOf(*reply.mutable_data(), number));
        return reply.SerializePartialAsString();
    }

    static std::string completedWith(const Command& command, const std::string& retval) {
        return completed(command.number, [&retval](Message& out) { setRetval(out, retval); });
    }

    // Holds a client's thread in an asynchronous call's continuation until released.
    class HeldClientThread {
    public:
        // The continuation is attached before the reply is sent. With launch::sync it runs on the
        // thread that completes the future, and on a future that was already complete it would run
        // here and block the test. Waiting for m_held guarantees that the client thread is inside
        // the continuation, and m_thread written, when the constructor returns.
        HeldClientThread(ClientTransport& test, AsyncClient& client) {
            m_done = test.first.callAsync(client).then(
                boost::launch::sync, [this, release = m_release.get_future().share()](boost::future<std::string>) {
                    m_thread = std::this_thread::get_id();
                    m_held.set_value();
                    // From here the client thread does nothing else, so continuations queued
                    // behind this one stay pending until release().
                    release.wait();
                });
            test.reply(test.takeRequest().sequence(), test.completedWith(test.first, "hold"));
            m_held.get_future().wait();
        }
        HeldClientThread(const HeldClientThread&) = delete;
        HeldClientThread& operator=(const HeldClientThread&) = delete;
        // The continuation uses this object's members, so it must have ended before they are
        // destroyed. Declare the object after the client: it is then destroyed first and frees the
        // client thread that the client's close waits for.
        ~HeldClientThread() {
            release();
            m_done.wait();
        }

        void release() {
            // A promise can be set only once, and a second set_value() would throw. The flag lets
            // a test release early and the destructor release again. It has no lock, so call
            // release() from one thread only.
            if (!m_released) {
                m_released = true;
                m_release.set_value();
            }
        }
        std::thread::id thread() const { return m_thread; }

    private:
        std::promise<void> m_held;
        std::promise<void> m_release;
        bool m_released = false;
        std::thread::id m_thread;
        boost::future<void> m_done;
    };

    // Two different commands of the interface.
    const std::vector<Command> commands = Case::commands();
    // These references point into `commands`, and members are initialized in the order of their
    // declaration, so `commands` must stay above them. The list needs at least two entries, or
    // `first` and `second` would be the same command.
    const Command& first = commands.front();
    const Command& second = commands.back();

    std::shared_ptr<FakeZpbKiv> kiv = std::make_shared<FakeZpbKiv>();
    FakeZpbKiv::Registration registration;
};

using Cases = testing::Types<VornCmdsCase, PelkCmdsCase>;
// Each TYPED_TEST below runs once per interface. The fixture is a dependent base class there,
// which is why its members are reached through this->.
TYPED_TEST_SUITE(ClientTransport, Cases, zpb_commands::CaseName);

// Ids start at 0 for a new client and rise by one across different commands. The replies come back
// in the opposite order, 1 before 0, so the futures get the right values only if the client
// matches them by id and not by arrival.
TYPED_TEST(ClientTransport, RequestsCarryConsecutiveIdsAndTheServiceTypeHash) {
    auto client = this->makeClient();
    auto first = this->first.callAsync(*client);
    auto second = this->second.callAsync(*client);
    const auto h1 = this->takeRequest();
    const auto h2 = this->takeRequest();
    EXPECT_EQ(h1.sequence(), 0);
    EXPECT_EQ(h2.sequence(), 1);
    EXPECT_EQ(h1.type_hash(), typeHashOf<TypeParam>());
    EXPECT_EQ(h2.type_hash(), typeHashOf<TypeParam>());
    this->reply(1, this->completedWith(this->second, "second"));
    this->reply(0, this->completedWith(this->first, "first"));
    EXPECT_EQ(second.get(), "second");
    EXPECT_EQ(first.get(), "first");
}

// A reply that only its header makes: no data, or not even the reply message around it.
struct CompletionCase {
    const char* name;
    int code;
    // Absent and empty are different cases: without a text, code 4 gives "Code:4 Message:Unknown
    // error message", while an empty text with code 6 gives "Code:6 Message:".
    std::optional<std::string> message;
    // If true, the payload is the serialized ReplyHeader itself; if false, the header sits inside
    // the interface's Reply as usual. The client has to understand both.
    bool bareHeader;
    Outcome expected;
};

const CompletionCase completionCases[] = {
    {"Unhandled", 7, "Unknown", false, {"UnhandledRemoteException", "Code:7 Message:Unknown"}},
    {"DataEntityNull", 8, "null", false, {"DataEntityNullException", "Code:8 Message:null"}},
    {"HashMismatchBareHeader", 9, "type hash mismatch", true,
     {"HashMismatchException", "Code:9 Message:type hash mismatch"}},
    {"InvalidWithoutText", 4, std::nullopt, false, {"KivException", "Code:4 Message:Unknown error message"}},
    {"UnknownMethodEmptyText", 6, "", false, {"KivException", "Code:6 Message:"}},
    {"CompletedWithoutData", 0, std::nullopt, false, {"value", ""}},
};

// The reply payload of a completion case.
template <typename Case>
std::string completionPayload(const CompletionCase& c) {
    dov::kiv::zpb::rr::ReplyHeader header;
    header.set_code(static_cast<dov::kiv::zpb::rr::CompletionCode>(c.code));
    // The text is set only when the case has one, so that the field's absence survives
    // serialization.
    if (c.message) {
        header.set_message(*c.message);
    }
    if (c.bareHeader) {
        return header.SerializePartialAsString();
    }
    typename Case::Reply reply;
    *reply.mutable_header() = header;
    return reply.SerializePartialAsString();
}

// All cases go through one client, so a call that ends in an exception must also leave the client
// able to serve the next one.
TYPED_TEST(ClientTransport, CompletionCodesBecomeTheirExceptionKindAndText) {
    auto client = this->makeClient();
    for (const auto& c : completionCases) {
        SCOPED_TRACE(c.name);
        auto future = this->first.callAsync(*client);
        this->reply(this->takeRequest().sequence(), completionPayload<TypeParam>(c));
        EXPECT_EQ(outcomeOf<TypeParam>(future), c.expected);
    }
}

// Every member of the interface exception set: texts to `text`, numbers to `number`.
void fillException(Message& exception, const std::string& text, int32_t number) {
    // Works through reflection because each interface has its own exception message. Only strings
    // and 32-bit integers are known here: a member of another type fails the ASSERT, which ends
    // this helper early and leaves the remaining members unset.
    const auto* reflection = exception.GetReflection();
    for (int i = 0; i < exception.GetDescriptor()->field_count(); ++i) {
        const FieldDescriptor* field = exception.GetDescriptor()->field(i);
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            reflection->SetString(&exception, field, text);
        } else {
            ASSERT_EQ(field->cpp_type(), FieldDescriptor::CPPTYPE_INT32) << field->name();
            reflection->SetInt32(&exception, field, number);
        }
    }
}

// What Case::describe gives for an exception filled so.
std::string describedException(const Message& exception, const std::string& text, int32_t number) {
    // Joins the values with "/" in the order of the fields. For a text member followed by a number
    // member, "refused" and -1 give "refused/-1". Case::describe has to use the same order and
    // separator.
    std::string described;
    for (int i = 0; i < exception.GetDescriptor()->field_count(); ++i) {
        const bool isText = exception.GetDescriptor()->field(i)->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
        described += (i == 0 ? "" : "/") + (isText ? text : std::to_string(number));
    }
    return described;
}

TYPED_TEST(ClientTransport, InterfaceExceptionInCompletedReplyWinsOverResultWithEveryMember) {
    auto client = this->makeClient();
    // The second round uses an empty text and 0, so the exception has to be recognized by its
    // presence in the reply and not by members that hold something.
    for (const auto& [text, number] : {std::pair<std::string, int32_t>{"refused", -1}, {"", 0}}) {
        auto future = this->first.callAsync(*client);
        std::string expected;
        // The lambda copies text and number under their own names because a C++17 lambda cannot
        // capture structured bindings. `expected` is filled while completed() builds the payload,
        // so it is ready before the comparison below.
        this->reply(this->takeRequest().sequence(),
                    this->completed(this->first.number, [&, text = text, number = number](Message& out) {
                        setRetval(out, "ignored");
                        auto& exception = *out.GetReflection()->MutableMessage(
                            &out, out.GetDescriptor()->FindFieldByName(TypeParam::exceptionField));
                        fillException(exception, text, number);
                        expected = describedException(exception, text, number);
                    }));
        EXPECT_EQ(outcomeOf<TypeParam>(future), Outcome("InterfaceException", expected));
    }
}

TYPED_TEST(ClientTransport, RejectsReplyOfAnotherCommand) {
    auto client = this->makeClient();
    auto future = this->first.callAsync(*client);
    // The id is that of the pending call, but the data belongs to another command. Matching the id
    // is not enough to make the reply a result.
    this->reply(this->takeRequest().sequence(), this->completedWith(this->second, "not for the first"));
    EXPECT_EQ(outcomeOf<TypeParam>(future).first, "KivException");
}

TYPED_TEST(ClientTransport, UnreadableReplyFailsItsCallAtOnce) {
    auto client = this->makeClient();
    auto future = this->first.callAsync(*client);
    // The interface exception without its required members.
    this->reply(this->takeRequest().sequence(), this->completed(this->first.number, [](Message& out) {
        // Creating the message without setting anything marks the exception as present but
        // incomplete. The payload can still be built because completed() serializes partially.
        out.GetReflection()->MutableMessage(&out, out.GetDescriptor()->FindFieldByName(TypeParam::exceptionField));
    }));
    // No time-out is set: without an answer the call would wait for ever.
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(outcomeOf<TypeParam>(future), Outcome("KivException", "Reply not recognized"));
}

TYPED_TEST(ClientTransport, RepliesReadTogetherEndEachCallOnTheClientThread) {
    auto client = this->makeClient();
    constexpr int CALLS = 5;
    std::vector<boost::future<std::thread::id>> ends;
    std::vector<int32_t> ids;
    for (int i = 0; i < CALLS; ++i) {
        // Attached before any reply is sent, so that the continuation runs on the thread that ends
        // the call and the id it returns tells which thread that was.
        ends.push_back(this->first.callAsync(*client).then(boost::launch::sync, [i](boost::future<std::string> done) {
            EXPECT_EQ(done.get(), "answer " + std::to_string(i));
            return std::this_thread::get_id();
        }));
        // Taken inside the loop so that ids[i] surely belongs to call i.
        ids.push_back(this->takeRequest().sequence());
    }
    // Answered in the reverse order, and one unusable reply among them: each call gets its own end.
    for (int i = CALLS - 1; i >= 0; --i) {
        this->queueFrames(this->replyFrames(ids[i], this->completedWith(this->first, "answer " + std::to_string(i))));
        if (i == 2) {
            // Its id is 1000 above a real one, so no pending call has it: with ids 0 to 4 it is
            // 1002. It sits in the middle of the queue, so the client has to go on reading behind
            // it for calls 1 and 0 to end.
            this->queueFrames(this->replyFrames(ids[i] + 1000, "\x08"));
        }
    }
    // A single event for all six queued messages; the client must keep reading until its socket is
    // empty.
    this->fireReadable();
    std::vector<std::thread::id> threads;
    for (auto& end : ends) {
        ASSERT_EQ(end.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        threads.push_back(end.get());
    }
    // On the client's own thread, not on the runtime's (here the test's) nor on one each.
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // Every continuation ran on the same thread as the first, which the line above showed not to
    // be the test's.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), CALLS);
}

TYPED_TEST(ClientTransport, ReplyOfAnotherProtocolVersionFailsEveryPendingCall) {
    auto client = this->makeClient();
    auto first = this->first.callAsync(*client);
    auto second = this->second.callAsync(*client);
    const auto id = this->takeRequest().sequence();
    // The second request is taken only to clear the queue. Otherwise the takeRequest() for `later`
    // would return this one, and the reply would go to a call that has already failed.
    this->takeRequest();
    // No time-out is set: without the cancellation both calls would wait for ever.
    this->reply(id, this->completedWith(this->first, "from another protocol"), dov::kiv::zpb::detail::ZPB_VERSION + 1);
    for (auto* future : {&first, &second}) {
        ASSERT_EQ(future->wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(outcomeOf<TypeParam>(*future), disconnected);
    }
    // The client stays usable for calls made afterwards.
    auto later = this->first.callAsync(*client);
    this->reply(this->takeRequest().sequence(), this->completedWith(this->first, "later"));
    EXPECT_EQ(later.get(), "later");
}

TYPED_TEST(ClientTransport, DisconnectionFailsEveryPendingCallAndTellsListeners) {
    auto client = this->makeClient();
    std::vector<bool> told;
    auto listener = client->registerConnectionListener([&told](bool up) { told.push_back(up); });
    std::vector<boost::future<std::string>> futures;
    for (const auto& command : this->commands) {
        futures.push_back(command.callAsync(*client));
    }
    this->kiv->fire(this->registration, dov::kiv::zpb::detail::CONNECTED);
    this->kiv->fire(this->registration, dov::kiv::zpb::detail::DISCONNECTED);
    for (auto& future : futures) {
        EXPECT_EQ(outcomeOf<TypeParam>(future), disconnected);
    }
    // One entry for each change of the connection, in the order of the two events fired above.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

TYPED_TEST(ClientTransport, OverdueCallFailsWithTimeoutAtTheNextSweep) {
    auto client = this->makeClient(replyTime(100));
    auto future = this->first.callAsync(*client);
    // 150 ms is past the 100 ms reply time, so the call is overdue when the heartbeat event makes
    // the client look through its pending calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    this->kiv->fire(this->registration, dov::kiv::zpb::detail::HEARTBEAT_REQUEST);
    EXPECT_EQ(outcomeOf<TypeParam>(future), Outcome("TimeoutException", "timeout"));
}

TYPED_TEST(ClientTransport, CloseFailsPendingCallsAndRefusesLaterOnes) {
    auto client = this->makeClient();
    auto pending = this->first.callAsync(*client);
    client->close();
    EXPECT_EQ(outcomeOf<TypeParam>(pending), disconnected);
    // The refusal comes out of callAsync itself and not through a future, which is why the call
    // stands inside the try block.
    try {
        this->first.callAsync(*client);
        FAIL() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    // Closing a closed client must neither throw nor hang.
    client->close();
}

// The watchdog sleeps a second between two sweeps; the close joins it, so a close that did not
// end the sleep would wait for the rest of it.
TYPED_TEST(ClientTransport, CloseEndsTheWatchdogsSleepAtOnce) {
    auto client = this->makeClient(replyTime(60000));
    // Past the first sweep, well inside the sleep after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closing = std::chrono::steady_clock::now();
    client->close();
    const auto closed = std::chrono::steady_clock::now() - closing;
    // About 200 ms of the one-second sleep are gone when the close begins, so a close that waited
    // for the rest would take some 800 ms, well above the 250 ms used here.
    EXPECT_LT(closed, vorn_test::patient(std::chrono::milliseconds(250)))
        << "closed only after " << std::chrono::duration_cast<std::chrono::milliseconds>(closed).count() << " ms";
}

TYPED_TEST(ClientTransport, CloseFailsAWaitingConnectInsteadOfBreakingItsPromise) {
    auto client = this->makeClient();
    // No CONNECTED event is fired in this test, so the connect is still waiting when the close
    // comes.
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

TYPED_TEST(ClientTransport, ClosingFromItsOwnConnectionListenerDoesNotTerminate) {
    auto client = this->makeClient();
    // The close runs inside the notification, on the very thread that is delivering the event. It
    // must not wait for that delivery to end, and the client must afterwards count as closed.
    auto listener = client->registerConnectionListener([&client](bool) { client->close(); });
    this->kiv->fire(this->registration, dov::kiv::zpb::detail::CONNECTED);
    EXPECT_THROW(this->first.callAsync(*client), dov::kiv::IllegalStateException);
}

// How a synchronous call is brought to its end once its request is out, and what the caller
// then gets.
template <typename Case>
struct SynchronousEnd {
    std::string name;
    dov::kiv::Kiv::RrQosList qos;
    dov::kiv::Kiv::Properties properties;
    // Runs on the test's thread while the call waits on another one. `id` is the sequence of the
    // request just taken, for the ends that reply to it.
    std::function<void(int32_t id, typename Case::Sync& client)> end;
    Outcome expected;
};

// A synchronous call ends with what an asynchronous call's future holds, whichever thread
// learns the outcome: the one reading the reply (here the test's), the sweep's, the closing one.
TYPED_TEST(ClientTransport, SynchronousCallEndsAsItsFutureWould) {
    using Sync = typename TypeParam::Sync;
    // Builds an `end` that replies with a fixed payload. The inner lambda holds its own copy
    // because the parameter is long gone when the case runs.
    auto answer = [this](const std::string& payload) {
        return [this, payload](int32_t id, Sync&) { this->reply(id, payload); };
    };
    std::string described;
    // Must come before the table below: completed() runs the lambda at once and fills `described`,
    // which the InterfaceException row then copies.
    const std::string refusal = this->completed(this->first.number, [&described](Message& out) {
        auto& exception = *out.GetReflection()->MutableMessage(
            &out, out.GetDescriptor()->FindFieldByName(TypeParam::exceptionField));
        fillException(exception, "refused", -1);
        described = describedException(exception, "refused", -1);
    });
    std::vector<SynchronousEnd<TypeParam>> cases = {
        {"Result", {}, {}, answer(this->completedWith(this->first, "answer")), {"value", "answer"}},
        {"InterfaceException", {}, {}, answer(refusal), {"InterfaceException", described}},
        {"ReplyTimeRunsOut", replyTime(100), {}, [](int32_t, Sync&) {}, {"TimeoutException", "timeout"}},
        {"CallTimeoutAtSweep",
         {},
         {{"zpb.rr.callTimeoutSec", "1"}},
         [this](int32_t, Sync&) {
             // 1100 ms is just past the one second set by the property. Unlike in
             // ReplyTimeRunsOut, where `end` does nothing and the call must stop waiting by
             // itself, the limit here is applied by a sweep.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             this->kiv->fire(this->registration, dov::kiv::zpb::detail::HEARTBEAT_REQUEST);
         },
         {"TimeoutException", "timeout"}},
        {"Disconnected", {}, {}, [this](int32_t, Sync&) {
             this->kiv->fire(this->registration, dov::kiv::zpb::detail::DISCONNECTED);
         }, disconnected},
        {"OtherProtocolVersion", {}, {}, [this](int32_t id, Sync&) {
             this->reply(id, this->completedWith(this->first, "ignored"), dov::kiv::zpb::detail::ZPB_VERSION + 1);
         }, disconnected},
        {"ClosedMeanwhile", {}, {}, [](int32_t, Sync& client) { client.close(); }, disconnected},
    };
    for (const auto& c : completionCases) {
        // The replies used for asynchronous calls are repeated here with the same expected
        // outcomes, so a row added to completionCases is tested in both forms.
        cases.push_back({c.name, {}, {}, answer(completionPayload<TypeParam>(c)), c.expected});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = this->makeSyncClient(c.qos, c.properties);
        // callSync blocks until the call ends, so it needs a thread of its own while the test's
        // thread plays the runtime. `outcome` is declared after `client` because the future of
        // std::async waits for its task when destroyed; the task is thus over before the client
        // goes.
        auto outcome = std::async(std::launch::async, [&] {
            return outcomeOfCall<TypeParam>([&] { return this->first.callSync(*client); });
        });
        // Also makes sure that the request is out, and the call therefore pending, before `end`
        // acts on it.
        const auto id = this->takeRequest().sequence();
        c.end(id, *client);
        ASSERT_EQ(outcome.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
        EXPECT_EQ(outcome.get(), c.expected);
    }
}

// The handle of a client, through which a call says who waits for it.
template <typename Case>
using Handle = dov::kiv::zpb::detail::rr::ClientHandle<typename Case::Async, typename Case::Request, typename Case::Reply>;
using dov::kiv::zpb::detail::rr::CallForm;

// A decoder that tells the replies apart by their header's text.
template <typename Case>
std::string headerText(const typename Case::Reply& reply) {
    // Looks at nothing but the header, so the replies for these tests need no command data.
    return reply.header().message();
}

// A reply that headerText reads as `text`.
template <typename Case>
std::string textReply(const std::string& text) {
    typename Case::Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_header()->set_message(text);
    return reply.SerializePartialAsString();
}

// Replies read together, to calls of both forms: each synchronous call ends on the thread that
// reads the replies (here the test's) while the client thread is busy; the continuations of the
// asynchronous ones run afterwards on the client thread, in the order their replies came.
TYPED_TEST(ClientTransport, SynchronousCallsEndWhereTheReplyIsReadAsynchronousOnesInOrderOnTheClientThread) {
    auto client = this->makeClient();
    // Reaches the call function that takes a CallForm. Casting to a reference throws std::bad_cast
    // if the client is not such a handle, so a wrong type fails the test instead of giving a null
    // pointer.
    auto& handle = dynamic_cast<Handle<TypeParam>&>(*client);
    typename TestFixture::HeldClientThread held(*this, *client);
    const CallForm forms[] = {CallForm::Asynchronous, CallForm::Synchronous, CallForm::Asynchronous,
                              CallForm::Asynchronous, CallForm::Synchronous, CallForm::Asynchronous};
    constexpr int CALLS = sizeof(forms) / sizeof(forms[0]);
    std::mutex mutex;
    std::vector<int> continued;
    std::vector<boost::future<std::thread::id>> ends;
    std::vector<int32_t> ids;
    for (int i = 0; i < CALLS; ++i) {
        typename TypeParam::Request request;
        auto future = handle.call(request, "Test", "Test", &headerText<TypeParam>, forms[i]);
        ends.push_back(future.then(boost::launch::sync, [i, &mutex, &continued](boost::future<std::string> done) {
            EXPECT_EQ(done.get(), "call " + std::to_string(i));
            // Needed because the continuations of the synchronous calls run on the test's thread
            // and the others on the client thread, and both append to the same vector.
            std::lock_guard<std::mutex> lock(mutex);
            continued.push_back(i);
            return std::this_thread::get_id();
        }));
        ids.push_back(this->takeRequest().sequence());
    }
    for (int i = CALLS - 1; i >= 0; --i) {
        this->queueFrames(this->replyFrames(ids[i], textReply<TypeParam>("call " + std::to_string(i))));
    }
    this->fireReadable();
    for (int i = 0; i < CALLS; ++i) {
        if (forms[i] == CallForm::Synchronous) {
            // Checked without waiting: the synchronous calls must have ended by the time
            // fireReadable() returned.
            ASSERT_TRUE(ends[i].is_ready()) << i;
            EXPECT_EQ(ends[i].get(), std::this_thread::get_id());
        } else {
            // The replies have been read, but these continuations need the client thread, which
            // `held` still blocks.
            EXPECT_FALSE(ends[i].is_ready()) << i;
        }
    }
    held.release();
    for (int i = 0; i < CALLS; ++i) {
        if (forms[i] == CallForm::Asynchronous) {
            ASSERT_EQ(ends[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
            EXPECT_EQ(ends[i].get(), held.thread());
        }
    }
    EXPECT_NE(held.thread(), std::this_thread::get_id());
    // The replies are queued from call 5 down to call 0. Calls 4 and 1 are synchronous and end
    // during the reading, in that order; the asynchronous 5, 3, 2 and 0 follow after the release,
    // in the order of their replies.
    EXPECT_EQ(continued, (std::vector<int>{4, 1, 5, 3, 2, 0}));
}

// A close ends a waiting synchronous call at once, on the closing thread, though the client
// thread is busy; the asynchronous calls' failures run on the client thread before the close
// returns.
TYPED_TEST(ClientTransport, CloseEndsASynchronousCallAtOnceAndTheQueuedContinuationsBeforeItReturns) {
    auto client = this->makeClient();
    auto& handle = dynamic_cast<Handle<TypeParam>&>(*client);
    typename TestFixture::HeldClientThread held(*this, *client);
    typename TypeParam::Request request;
    auto synchronous = handle.call(request, "Test", "Test", &headerText<TypeParam>, CallForm::Synchronous);
    std::atomic<bool> continued{false};
    auto asynchronous = handle.call(request, "Test", "Test", &headerText<TypeParam>, CallForm::Asynchronous)
                            .then(boost::launch::sync, [&continued](boost::future<std::string> done) {
                                continued = true;
                                return outcomeOf<TypeParam>(done);
                            });
    // The close runs on another thread because it waits for the client thread, which only this
    // test can release; called here it would never return. `closing` is destroyed before `held`,
    // and its destructor waits for the close, so the test must not leave before release(). For
    // that reason the observations are stored first and checked after it.
    auto closing = std::async(std::launch::async, [&client] { client->close(); });
    const bool endedWhileHeld = synchronous.wait_for(boost::chrono::seconds(5)) == boost::future_status::ready;
    // The close waits for the client thread, which still runs the continuation that holds it.
    const bool closeWaited = closing.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    const bool continuedWhileHeld = continued.load();
    held.release();
    EXPECT_TRUE(endedWhileHeld);
    EXPECT_TRUE(closeWaited);
    EXPECT_FALSE(continuedWhileHeld);
    ASSERT_EQ(closing.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
    // The close has returned, so the failure of the asynchronous call must already have been
    // passed on, with no further waiting.
    EXPECT_TRUE(continued.load());
    EXPECT_EQ(outcomeOf<TypeParam>(synchronous), disconnected);
    EXPECT_EQ(asynchronous.get(), disconnected);
}

// The checks of a structure argument before anything is sent, on a command of VornCmds.
using StructureArgument = ClientTransport<VornCmdsCase>;

// The server could only refuse such a request as unparsable; the caller learns at once which
// members it did not set, and nothing is sent.
TEST_F(StructureArgument, RefusesAnIncompleteArgumentNamingTheMembersNotSet) {
    auto client = makeClient();
    // Set up before the call so that the error logged during the refusal is caught.
    dov::kiv::testing::LogCapture log("qem.kiv.zpb.client");
    auto args = std::make_shared<vornif::zpb::StartGuidingArgsImpl>();
    // Only the camera is set, so `force` must be the one member named in the message.
    args->setCamera(static_cast<vorntypes::Camera>(1));
    try {
        client->StartGuiding(args);
        FAIL() << "an incomplete argument was sent";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Parameter args is incomplete, members not set: force");
    }
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Parameter args is incomplete, members not set: force"));

    args->setForce(true);
    auto accepted = client->StartGuiding(args);
    // The same argument is accepted once it is complete. Its request has id 0, the first a client
    // gives out, so the refused call neither sent anything nor used up an id.
    EXPECT_EQ(takeRequest().sequence(), 0);
}

TEST_F(StructureArgument, EmptyArgumentFailsBeforeAnythingIsSent) {
    auto client = makeClient();
    try {
        client->StartGuiding(nullptr);
        FAIL() << "no exception";
    } catch (const dov::kiv::DataEntityNullException& e) {
        EXPECT_STREQ(e.what(), "Parameter args is NULL");
    }
    std::vector<std::string> frames;
    // Nothing may turn up within 100 ms. A request sent in spite of the exception would make this
    // return true.
    EXPECT_FALSE(kiv->receiveFromDealers(frames, std::chrono::milliseconds(100)));
}

struct TimeoutCase {
    const char* name;
    // In milliseconds. Without a value the list of qualities of service stays empty, which is not
    // the same as a reply time of 0.
    std::optional<long long> replyTimeMs;
    std::optional<std::string> propertySeconds;
    // In milliseconds, with 2147483647 standing for no time-out.
    long expected;
};

// GoogleTest finds this by argument-dependent lookup and then prints the case's name in its
// messages instead of the bytes of the structure.
void PrintTo(const TimeoutCase& value, std::ostream* os) { *os << value.name; }

class CallTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(CallTimeout, FollowsReplyTimeThenPropertyThenNone) {
    using Transport = dov::kiv::zpb::detail::rr::ClientTransport;
    dov::kiv::Kiv::RrQosList qos;
    if (GetParam().replyTimeMs) {
        qos = replyTime(*GetParam().replyTimeMs);
    }
    dov::kiv::Kiv::Properties properties;
    if (GetParam().propertySeconds) {
        properties["zpb.rr.callTimeoutSec"] = *GetParam().propertySeconds;
    }
    EXPECT_EQ(Transport::callTimeout(dov::kiv::util::getReplyTimeQoS(qos), properties), GetParam().expected);
}

// Zero means different things in the two sources. A property of "0" is no time-out, whereas a
// reply time of 0 is a real limit that even wins over a property of "10". Negative values follow
// the same split: "-2" as property gives none, -5 as reply time gives 0. The property counts in
// seconds, so "3" becomes 3000.
INSTANTIATE_TEST_SUITE_P(Sources, CallTimeout,
                         testing::Values(TimeoutCase{"ReplyTimeWinsOverProperty", 500, "10", 500},
                                         TimeoutCase{"PropertyInSeconds", std::nullopt, "3", 3000},
                                         TimeoutCase{"NeitherMeansNone", std::nullopt, std::nullopt, 2147483647L},
                                         TimeoutCase{"ZeroPropertyMeansNone", std::nullopt, "0", 2147483647L},
                                         TimeoutCase{"NegativePropertyMeansNone", std::nullopt, "-2", 2147483647L},
                                         TimeoutCase{"ReplyTimeAlone", 200, std::nullopt, 200},
                                         // A time-out too long for the clock is none, whatever
                                         // its source; a negative reply time fails at once.
                                         TimeoutCase{"LargestReplyTimeMeansNone", INT64_MAX, std::nullopt, 2147483647L},
                                         TimeoutCase{"LargestPythonReplyTimeMeansNone", 86399999999999999LL, std::nullopt,
                                                     2147483647L},
                                         TimeoutCase{"HugePropertyMeansNone", std::nullopt, "9223372036854775807",
                                                     2147483647L},
                                         TimeoutCase{"ZeroReplyTime", 0, "10", 0},
                                         TimeoutCase{"NegativeReplyTimeIsZero", -5, std::nullopt, 0},
                                         TimeoutCase{"SmallestReplyTimeIsZero", INT64_MIN, std::nullopt, 0}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// The bound a synchronous call's wait gets from the client's reply time: none without one,
// rather than the 2147483647 ms by which a reply time is absent.
struct ReplyWaitCase {
    const char* name;
    long replyTimeMs;
    bool unbounded;
};

void PrintTo(const ReplyWaitCase& value, std::ostream* os) { *os << value.name; }

class SyncReplyWait : public testing::TestWithParam<ReplyWaitCase> {};

TEST_P(SyncReplyWait, IsBoundedByTheReplyTimeAlone) {
    struct Recording : dov::kiv::util::ReplyWait {
        // Notes the bound it was given and asks once, with a zero wait, whether the result is
        // there. The test therefore never really sleeps, even for the unbounded rows.
        bool wait(const Ready& ready, std::chrono::milliseconds timeout) override {
            seen = timeout;
            return ready(std::chrono::milliseconds(0));
        }
        // No bounded row uses -1, so such a row fails if wait() is never called.
        std::chrono::milliseconds seen{-1};
    } recording;
    // Must be in place before waitForReply() runs. It is declared after `recording` so that it is
    // destroyed first and does not outlive the object it refers to.
    const dov::kiv::util::ReplyWait::Installed installed(recording);
    // The future is already complete, so only the bound handed to wait() differs from row to row.
    EXPECT_EQ(dov::kiv::zpb::detail::rr::waitForReply(boost::make_ready_future(std::string("done")),
                                                      GetParam().replyTimeMs),
              "done");
    EXPECT_EQ(dov::kiv::util::isUnboundedWait(recording.seen), GetParam().unbounded);
    if (!GetParam().unbounded) {
        EXPECT_EQ(recording.seen, std::chrono::milliseconds(GetParam().replyTimeMs));
    }
}

// The first two rows sit on either side of the limit: 2147483647 is no bound, 2147483646 is passed
// on exactly. INT64_MAX shows that larger values are unbounded as well, not just that one number.
// This row needs a 64-bit long, since the braces do not allow a constant that does not fit.
INSTANTIATE_TEST_SUITE_P(ReplyTimes, SyncReplyWait,
                         testing::Values(ReplyWaitCase{"NoReplyTimeIsNoBound", 2147483647L, true},
                                         ReplyWaitCase{"OneJustBelowIsABound", 2147483646L, false},
                                         ReplyWaitCase{"ReplyTime", 1500, false},
                                         ReplyWaitCase{"LongestReplyTimeIsNoBound", INT64_MAX, true}),
                         [](const testing::TestParamInfo<ReplyWaitCase>& info) { return std::string(info.param.name); });

} // namespace
