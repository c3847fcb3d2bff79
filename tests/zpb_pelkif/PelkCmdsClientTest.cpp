// The PelkCmds client against a fake runtime: the test reads the requests the client sends and
// writes the replies it reads, so that it can answer with what no server of ours sends.

#include <pelkif/PelkCmdsAsync.hpp>
#include <pelkif/zpb/PelkCmdsZpb.hpp>

#include <Pelkif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Declared by hand because the test calls the factory directly. With C linkage the linker matches
// the name alone, so the parameters must be kept the same as in the definition. The untyped result
// is a client that the caller owns.
extern "C" void* generated_zpb_Client_pelkif_PelkCmdsAsync(const std::string& uri,
                                                           const dov::kiv::Kiv::RrQosList& qos,
                                                           const dov::kiv::Kiv::Properties& properties,
                                                           const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);

namespace {

using dov::kiv::testing::FakeZpbKiv;
using generated::zpb::pelkif::PelkCmds_Reply;

// What a command's future ends with: its kind, its text and, for the interface exception, its code.
struct Outcome {
    // The fields left out of an initialiser keep their defaults, so a plain value or a
    // KivException compares with code 0.
    std::string kind;
    std::string text;
    int32_t code = 0;
    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text && code == o.code; }
};

// GoogleTest finds this by argument-dependent lookup and prints readable text when two outcomes
// differ.
void PrintTo(const Outcome& value, std::ostream* os) { *os << value.kind << " '" << value.text << "' " << value.code; }

// Turns each way a call can end into a value that can be compared. The text of a KivException is
// dropped, so the cases check its kind and not its wording. get() waits for the result and
// consumes it, so this can be called only once for each future.
Outcome outcomeOf(boost::future<std::string>& future) {
    try {
        return {"value", future.get()};
    } catch (const pelkif::PelkException& e) {
        return {"PelkException", e.getDesc(), e.getCode()};
    } catch (const dov::kiv::KivException&) {
        return {"KivException", ""};
    }
}

struct Answer {
    const char* name;
    std::function<void(PelkCmds_Reply&)> fill;  // the reply to GetConfig
    Outcome expected;
};

void PrintTo(const Answer& value, std::ostream* os) { *os << value.name; }

class PelkClientReplies : public testing::TestWithParam<Answer> {};

// Plays the server by hand: it reads the request, builds a reply with the matching sequence, sends
// it from the peer socket and then tells the client that its socket is readable.
TEST_P(PelkClientReplies, EndTheCallAsTheReplySays) {
    auto kiv = std::make_shared<FakeZpbKiv>();
    auto client = std::unique_ptr<pelkif::PelkCmdsAsync>(static_cast<pelkif::PelkCmdsAsync*>(
        generated_zpb_Client_pelkif_PelkCmdsAsync("zpb.rr://127.0.0.1:1/PelkCmds", {}, {}, kiv)));
    // Looked up after the client has been created, so that the latest registration is the client's
    // own.
    auto registration = kiv->lastRegistration();
    auto future = client->GetConfig();

    std::vector<std::string> request;
    ASSERT_TRUE(kiv->receiveFromDealers(request));
    // Checked with ASSERT because the header is then read by index from the third of the four
    // frames.
    ASSERT_EQ(request.size(), 4u);
    dov::kiv::zpb::rr::ZpbHeader requestHeader;
    ASSERT_TRUE(requestHeader.ParseFromString(request[2]));
    EXPECT_EQ(requestHeader.type_hash(), 0xeb759d6bu);

    PelkCmds_Reply reply;
    // Each case starts from a completed reply, so the outcome is decided by what fill puts into
    // the data and not by a failure code.
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    GetParam().fill(reply);
    dov::kiv::zpb::rr::ZpbHeader header;
    // The sequence is taken from the request just read, not fixed, so that the reply answers this
    // very call.
    header.set_sequence(requestHeader.sequence());
    // The partial form serialises messages whose required fields are not all set, so a case can
    // send an incomplete reply too.
    const std::vector<std::string> frames{dov::kiv::zpb::detail::createFrame0(7), header.SerializePartialAsString(),
                                          reply.SerializePartialAsString()};
    // The frames form one message: the first two are sent with sndmore and the third without,
    // which ends it.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        registration.peer->send(zmq::buffer(frames[i]),
                                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    // Sending returns before the message has reached the other socket. Waiting up to two seconds
    // until it is readable keeps the callback from finding an empty socket.
    zmq::pollitem_t item{registration.socket->handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1);
    // The test triggers the readable event itself, so the reply is handled at a known point,
    // before the future is read.
    kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);

    EXPECT_EQ(outcomeOf(future), GetParam().expected);
}

// The last case has a completed reply whose data belongs to GetCOpt. The client must not hand that
// text to the caller of GetConfig, so the call ends with a KivException.
INSTANTIATE_TEST_SUITE_P(
    Replies, PelkClientReplies,
    testing::Values(
        Answer{"Result", [](PelkCmds_Reply& r) { r.mutable_data()->mutable_getconfig()->set_retval("cfg"); },
               {"value", "cfg"}},
        Answer{"InterfaceExceptionWinsOverResult",
               [](PelkCmds_Reply& r) {
                   // The result and the exception are both present, a combination in which the
                   // exception has to win.
                   auto* out = r.mutable_data()->mutable_getconfig();
                   out->set_retval("ignored");
                   out->mutable_expelkexception()->set_desc("refused");
                   out->mutable_expelkexception()->set_code(-1);
               },
               {"PelkException", "refused", -1}},
        Answer{"InterfaceExceptionWithEmptyValues",
               [](PelkCmds_Reply& r) {
                   // Setting the empty text and the zero explicitly makes the fields present. The
                   // exception must be recognised by its presence, not by a non-empty text or a
                   // non-zero code.
                   auto* ex = r.mutable_data()->mutable_getconfig()->mutable_expelkexception();
                   ex->set_desc("");
                   ex->set_code(0);
               },
               {"PelkException", "", 0}},
        Answer{"ResultOfAnotherCommand",
               [](PelkCmds_Reply& r) { r.mutable_data()->mutable_getcopt()->set_retval("not for GetConfig"); },
               {"KivException", ""}}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

} // namespace
