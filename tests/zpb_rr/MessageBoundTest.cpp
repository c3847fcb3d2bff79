// The size checks of both ends of VornCmds: a request or reply frame longer than the configured
// bound, or longer than the protobuf parser takes whole, is refused, never parsed in part. Both
// ends run against the fake runtime, whose in-process sockets pass even a 4 GiB frame without
// copying it.

#include <VornifZpbCommandCases.hpp>

#include <vornif/VornCmdsAsync.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <sys/mman.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" void* generated_zpb_Client_vornif_VornCmdsAsync(const std::string& uri,
                                                           const dov::kiv::Kiv::RrQosList& qos,
                                                           const dov::kiv::Kiv::Properties& properties,
                                                           const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);
extern "C" void generated_zpb_Server_registerService_vornif_VornCmds(
    dov::kiv::zpb::detail::rr::ZpbServer* server, const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
    const std::string& serviceName, const dov::kiv::Kiv::Properties& properties,
    const std::shared_ptr<dov::kiv::Kiv>& kiv);

namespace {

using dov::kiv::testing::FakeZpbKiv;
using generated::zpb::vornif::VornCmds_Reply;
using generated::zpb::vornif::VornCmds_Request;

// A frame that begins with `bytes` and is `extra` zero bytes longer, mapped rather than
// allocated: only the pages written take memory.
class LongFrame {
public:
    LongFrame(const std::string& bytes, std::size_t extra) : m_size(bytes.size() + extra) {
        m_data = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m_data != MAP_FAILED) {
            std::memcpy(m_data, bytes.data(), bytes.size());
        }
    }
    ~LongFrame() {
        if (m_data != MAP_FAILED) {
            ::munmap(m_data, m_size);
        }
    }
    LongFrame(const LongFrame&) = delete;
    LongFrame& operator=(const LongFrame&) = delete;

    bool mapped() const { return m_data != MAP_FAILED; }
    // A message that refers to the mapping; the in-process transport hands it over as it is.
    zmq::message_t message() const { return zmq::message_t(m_data, m_size, [](void*, void*) {}, nullptr); }

private:
    void* m_data;
    std::size_t m_size;
};

struct BoundCase {
    const char* name;
    const char* maxMessageSize;
    // Bytes of an unknown field added to the message: the frame still parses.
    std::size_t padding;
    // Zero bytes appended to the frame.
    std::size_t extra;
};

void PrintTo(const BoundCase& value, std::ostream* os) { *os << value.name; }

// 4 GiB more than a valid frame: cut to an int, the length would be the valid frame's alone.
constexpr std::size_t WRAPS_AROUND = std::size_t{1} << 32;

const BoundCase BOUND_CASES[] = {
    {"OverTheConfiguredBound", "64", 100, 0},
    {"BeyondTheParserWithoutBound", "-1", 0, WRAPS_AROUND},
};

// The message's bytes with an unknown length-delimited field 15 of `padding` bytes after them.
std::string padded(const google::protobuf::MessageLite& message, std::size_t padding) {
    std::string bytes = message.SerializePartialAsString();
    if (padding > 0) {
        bytes.push_back('\x7a');
        bytes.push_back(static_cast<char>(padding));  // one varint byte: padding < 128
        bytes.append(padding, 'x');
    }
    return bytes;
}

std::string caseName(const testing::TestParamInfo<BoundCase>& info) { return info.param.name; }

class ClientReplyBound : public testing::TestWithParam<BoundCase> {};

TEST_P(ClientReplyBound, FailsTheCallInsteadOfParsingThePrefix) {
    auto kiv = std::make_shared<FakeZpbKiv>();
    auto client = std::unique_ptr<vornif::VornCmdsAsync>(
        static_cast<vornif::VornCmdsAsync*>(generated_zpb_Client_vornif_VornCmdsAsync(
            "zpb.rr://127.0.0.1:1/VornCmds", {}, {{"zpb.maxMessageSize", GetParam().maxMessageSize}}, kiv)));
    const auto registration = kiv->lastRegistration();
    auto future = client->Ping();
    std::vector<std::string> request;
    ASSERT_TRUE(kiv->receiveFromDealers(request));

    VornCmds_Reply reply;
    reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
    reply.mutable_data()->mutable_ping()->set_retval("pong");
    LongFrame payload(padded(reply, GetParam().padding), GetParam().extra);
    ASSERT_TRUE(payload.mapped());
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_sequence(0);
    registration.peer->send(zmq::buffer(dov::kiv::zpb::detail::createFrame0(7)), zmq::send_flags::sndmore);
    registration.peer->send(zmq::buffer(header.SerializePartialAsString()), zmq::send_flags::sndmore);
    auto message = payload.message();
    registration.peer->send(message, zmq::send_flags::none);
    kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);

    // No time-out is set: a dropped reply that left the call waiting would show here.
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    try {
        future.get();
        FAIL() << "the call took the reply";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_STREQ(e.what(), "Reply too large");
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ClientReplyBound, testing::ValuesIn(BOUND_CASES), caseName);

// A server on the fake runtime: the test writes the ROUTER's frames (route first) into the
// peer of the socket that the server reads, and reads the reply there.
class ServerRequestBound : public testing::TestWithParam<BoundCase> {
protected:
    void SetUp() override {
        const dov::kiv::Kiv::Properties properties{{"zpb.maxMessageSize", GetParam().maxMessageSize}};
        server = std::make_shared<dov::kiv::zpb::detail::rr::ZpbServer>("tcp://127.0.0.1:1", kiv, kiv, properties);
        server->start();
        registration = kiv->lastRegistration();
        generated_zpb_Server_registerService_vornif_VornCmds(
            server.get(), std::make_shared<zpb_commands::CommandCase<vornif::VornCmds>::EchoServant>(), "/VornCmds",
            properties, runtime);
    }

    // Sends one request and returns the reply's payload frame.
    std::string call(zmq::message_t& payload) {
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(3);
        registration.peer->send(zmq::buffer(std::string("peer")), zmq::send_flags::sndmore);
        registration.peer->send(zmq::buffer(dov::kiv::zpb::detail::createFrame0(
                                    dov::kiv::util::topicNameHash("/VornCmds"))),
                                zmq::send_flags::sndmore);
        registration.peer->send(zmq::buffer(header.SerializePartialAsString()), zmq::send_flags::sndmore);
        registration.peer->send(payload, zmq::send_flags::none);
        kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);
        std::vector<std::string> frames;
        zmq::pollitem_t item{registration.peer->handle(), 0, ZMQ_POLLIN, 0};
        while (zmq::poll(&item, 1, std::chrono::milliseconds(frames.empty() ? 2000 : 0)) == 1) {
            frames.push_back(dov::kiv::zpb::detail::readFrame(*registration.peer));
        }
        EXPECT_EQ(frames.size(), 4u);
        return frames.size() == 4u ? frames[3] : std::string();
    }

    static std::string pingRequest(std::size_t padding) {
        VornCmds_Request request;
        request.mutable_header();
        request.mutable_data()->mutable_ping();
        return padded(request, padding);
    }

    std::shared_ptr<FakeZpbKiv> kiv = std::make_shared<FakeZpbKiv>();
    std::shared_ptr<dov::kiv::Kiv> runtime = kiv;
    std::shared_ptr<dov::kiv::zpb::detail::rr::ZpbServer> server;
    FakeZpbKiv::Registration registration;
};

TEST_P(ServerRequestBound, AnswersInvalidRequestWithoutCallingTheServant) {
    zmq::message_t ordinary(pingRequest(0));
    VornCmds_Reply answered;
    ASSERT_TRUE(answered.ParseFromString(call(ordinary)));
    EXPECT_EQ(answered.data().ping().retval(), "Ping()");

    LongFrame request(pingRequest(GetParam().padding), GetParam().extra);
    ASSERT_TRUE(request.mapped());
    auto message = request.message();
    VornCmds_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(call(message)));
    EXPECT_EQ(reply.header().code(), dov::kiv::zpb::rr::INVALID_REQUEST);
    EXPECT_EQ(reply.header().message(), "Invalid Request: Request too large");
    EXPECT_FALSE(reply.has_data());
}

INSTANTIATE_TEST_SUITE_P(Frames, ServerRequestBound, testing::ValuesIn(BOUND_CASES), caseName);

} // namespace
