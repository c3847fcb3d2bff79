// The calls of a zpb command client: a request filed and sent, straight or through the
// runtime's hub, and the replies read in batches that end them.
#include "ClientTransport.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

namespace {

// Replies read per readable event at most. The runtime's thread serves other sockets too,
// and between two events it sends the requests handed over meanwhile: with many calls in
// flight, short batches keep the server at work while the rest of the replies are read,
// where long ones would move the calls through client and server in one block.
constexpr int REPLY_BATCH = 16;

} // namespace

// Run by Boost on a thread about to wait for the future of a call that has not ended: the
// wait is refused where it could never end. The promise it is given is not used: it has
// been moved on by then, and the transport may be gone (its calls have all ended then).
struct ClientTransport::WaitCheck {
    using result_type = void;
    std::weak_ptr<ClientTransport> transport;

    void operator()(boost::promise<std::string>&) const {
        if (auto live = transport.lock()) {
            live->refuseWaitHere("A wait for the future of a zpb call");
        }
    }
};

boost::future<std::string> ClientTransport::sendRequest(google::protobuf::MessageLite& request,
                                                        util::tracing::SpanPtr span, ReplyDecoder decode,
                                                        CallForm form) {
    checkState();
    const int32_t id = m_counter.fetch_add(1);
    boost::promise<std::string> promise;
    if (form == CallForm::Asynchronous) {
        promise.set_wait_callback(WaitCheck{weak_from_this()});
    }
    auto future = promise.get_future();
    bool othersAwaited = false;
    if (!m_calls.file(id, std::move(promise), decode, form, othersAwaited)) {
        LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
        throw IllegalStateException("ClientAsync closed");
    }
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_sequence(id);
    header.set_type_hash(m_typeHash);
    if (span) {
        const std::string context = util::tracing::serializeSpan(span);
        if (!context.empty()) {
            header.set_trace_context(context);
        }
    }
    std::string headerBytes;
    header.SerializePartialToString(&headerBytes);
    zmq::message_t payload(request.ByteSizeLong());
    request.SerializePartialToArray(payload.data(), static_cast<int>(payload.size()));
    const ZpbKiv::RequestSend sent = send(headerBytes, payload, othersAwaited);
    if (sent != ZpbKiv::RequestSend::SENT) {
        m_calls.withdraw(id);
        // Every call refused meanwhile would write its own record: repetitions are held back.
        if (sent == ZpbKiv::RequestSend::RECONNECTING) {
            const std::string message =
                "Failed to send request: the connection to " + m_endpoint + " was lost and is being re-established";
            m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "reconnecting", [&] { return message; });
            throw KivException(message);
        }
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "send queue full",
                       [] { return std::string("Failed to send request, send queue full."); });
        throw KivException("Failed to send request, send queue full.");
    }
    return future;
}

ZpbKiv::RequestSend ClientTransport::send(const std::string& headerBytes, zmq::message_t& payload, bool othersAwaited) {
    using RequestSend = ZpbKiv::RequestSend;
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // Straight onto the network when the runtime allows it, through the hub otherwise.
    const RequestSend direct = m_zpbKiv->sendRequest(m_identity, m_topicIdFrame, headerBytes, payload, othersAwaited);
    if (direct != RequestSend::UNAVAILABLE) {
        return direct;
    }
    const SendOutcome sent = sendMessage(*m_sendSocket, {m_topicIdFrame, headerBytes, payload});
    if (sent.error != 0) {
        LOG4CPLUS_ERROR(m_logger, (sent.frame == 0 ? "ClientAsync sending first fragment (topicIdFrame) failed: code:"
                                                   : "ClientAsync sending zpbHeaderFrame and zpbRequest failed: code:")
                                      << sent.error << " msg:" << sent.text);
    }
    return sent.sent() ? RequestSend::SENT : RequestSend::REFUSED;
}

// The first call ends at once: a lone reply, the synchronous caller's, does not wait for the
// look at the socket that finds nothing more.
bool ClientTransport::readReplies() {
    const std::shared_ptr<zmq::socket_t> socket = m_registration.socket();
    if (!socket || !readReply(*socket)) {
        return false;
    }
    m_calls.settle(m_arrived);
    int read = 1;
    while (read < REPLY_BATCH && readReply(*socket)) {
        ++read;
    }
    m_calls.settle(m_arrived);
    return read == REPLY_BATCH;
}

bool ClientTransport::readReply(zmq::socket_t& socket) {
    switch (m_replies.read(socket, m_arrived)) {
    case ReplyReader::Read::NONE:
        return false;
    case ReplyReader::Read::OTHER_VERSION:
        // None of our requests will be answered in a form we can read, so they fail now
        // instead of waiting for their time-out.
        m_calls.settle(m_arrived);
        m_calls.cancelAll();
        return true;
    default:
        return true;
    }
}

} // namespace dov::kiv::zpb::detail::rr
