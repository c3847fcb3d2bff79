// The server side of the zpb command services that no service type touches: the checks of a
// request, the call of the servant and the answer once its future is ready.
#include <kiv/zpb/detail/rr/AsyncServiceImpl.hpp>

#include <kiv/zpb/detail/binding/CompleteMessage.hpp>

#include <dov/kiv/Future.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ServerContext.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/rr/ServerContextZpb.hpp>
#include <dov/kiv/zpb/detail/rr/ServingExecutor.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <boost/exception/diagnostic_information.hpp>

#include <log4cplus/loggingmacros.h>
#include <opentelemetry/trace/span_metadata.h>

#include <exception>

namespace dov::kiv::zpb::detail::rr {

namespace {

using SpanPtr = std::shared_ptr<opentelemetry::trace::Span>;

void endSpan(const SpanPtr& span) { util::tracing::endSpan(span); }

} // namespace

// What the answer to one command needs once the servant's future is ready.
struct AsyncServiceCore::Answer {
    std::weak_ptr<AsyncServiceCore> service;
    zmq::socket_t* socket;
    Routing routing;
    SpanPtr span;
    // Kept alive until the reply has been sent: the servant may hold views of its arguments.
    std::shared_ptr<const void> request;
    ResultSlot out;

    void operator()(boost::future<std::string> done) noexcept;
};

AsyncServiceCore::AsyncServiceCore(ZpbServer& server, std::string name, const std::shared_ptr<Kiv>& kiv,
                                   const Envelopes& envelopes)
    : m_server(server), m_name(std::move(name)), m_kiv(kiv), m_envelopes(envelopes) {}

std::string AsyncServiceCore::serviceName() const { return m_name; }

void AsyncServiceCore::processRequest(MessageReader& request, const Routing& routing) {
    zmq::socket_t& socket = request.socket();
    const dov::kiv::zpb::rr::ZpbHeader& header = request.header();
    if (!request.hasMore()) {
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "missing request frame");
        return;
    }
    if (header.has_type_hash() && header.type_hash() != 0 && header.type_hash() != m_envelopes.typeHash) {
        refuse(socket, routing, dov::kiv::zpb::rr::TYPE_HASH_MISMATCH, "type hash mismatch");
        return;
    }
    switch (request.readPayload()) {
    case ReadResult::READ:
        break;
    case ReadResult::SURPLUS_FRAMES:
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "Invalid Request: Request has surplus frames");
        return;
    case ReadResult::TOO_LARGE:
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "Invalid Request: Request too large");
        return;
    default:
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "missing request frame");
        return;
    }
    const zmq::message_t& frame = request.payload();
    // Shared, so that the argument entities handed to the servant can keep it alive.
    std::shared_ptr<google::protobuf::Message> parsed = m_envelopes.makeRequest();
    if (!parseComplete(*parsed, frame.data(), frame.size())) {
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "Invalid Request: Request parsing failed");
        return;
    }
    if (m_envelopes.command(*parsed) == 0) {
        refuse(socket, routing, dov::kiv::zpb::rr::UNKNOWN_METHOD, nullptr);
        return;
    }
    dispatchRequest(socket, routing, header, std::shared_ptr<const google::protobuf::Message>(std::move(parsed)));
}

void AsyncServiceCore::sendReply(zmq::socket_t& socket, const Routing& routing,
                                 std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header,
                                 std::unique_ptr<google::protobuf::Message> result) {
    const std::string bytes = m_envelopes.serializeReply(std::move(header), std::move(result));
    m_server.sendReply(socket, routing.route, routing.topicFrame, routing.replyHeader, bytes);
}

void AsyncServiceCore::sendCompletedReply(zmq::socket_t& socket, const Routing& routing,
                                          std::unique_ptr<google::protobuf::Message> result) {
    if (!result->IsInitialized()) {
        // A result the client could not parse would leave it with "Reply not recognized";
        // it learns what was wrong instead.
        // The text is taken here, as for a throwing servant (see serveCommand()).
        try {
            binding::requireComplete(*result, "Result of " + m_name, this->logger);
        } catch (const std::exception& e) {
            refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, e.what());
        } catch (...) {
            refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, "Unknown");
        }
        return;
    }
    auto header = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
    header->set_code(dov::kiv::zpb::rr::COMPLETED);
    sendReply(socket, routing, std::move(header), std::move(result));
}

void AsyncServiceCore::sendUnhandledExceptionReply(zmq::socket_t& socket, const Routing& routing,
                                                   const boost::exception_ptr& error) {
    std::string text = "Unknown";
    try {
        boost::rethrow_exception(error);
    } catch (const boost::unknown_exception&) {
        // What boost captures of an object that is no standard exception.
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, text.c_str());
}

void AsyncServiceCore::serveCommand(zmq::socket_t& socket, const Routing& routing,
                                    const dov::kiv::zpb::rr::ZpbHeader& header, const char* spanName,
                                    std::shared_ptr<const void> request, ServantCall call, ResultSlot out) {
    SpanPtr span;
    if (header.has_trace_context()) {
        span = util::tracing::createSpan(m_envelopes.name, spanName, header.trace_context(),
                                         opentelemetry::trace::SpanKind::kServer);
        util::tracing::ScopeManagerFactory::getScopeManager()->activate(span);
    }
    auto context = std::make_unique<ServerContextZpb<std::string>>(m_kiv);
    dov::kiv::rr::ServerContextProvider::setInstance(context);

    boost::future<std::string> result;
    try {
        result = m_envelopes.callServant(call);
        if (!result.valid()) {
            throw KivException("Servant returned a future without a shared state");
        }
    } catch (const std::exception& e) {
        // A servant that throws instead of failing its future still gets its caller an
        // answer rather than a silent time-out. The text is taken here: capturing the
        // exception as a boost::exception_ptr would wrap a std::exception_ptr, which
        // Boost does through a reference to a destroyed temporary.
        endSpan(span);
        refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, e.what());
        return;
    } catch (...) {
        endSpan(span);
        refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, "Unknown");
        return;
    }
    Answer answer{weak_from_this(), &socket, routing, span, std::move(request), out};
    if (result.is_ready()) {
        // A synchronous servant's answer: the continuation goes to the pool as it is, without
        // the shared state and executor reference that waiting for the future would take.
        m_server.servingExecutor().submit(
            [answer = std::move(answer), done = std::move(result)]() mutable { answer(std::move(done)); });
        return;
    }
    // The servant's future may complete once the server is gone: the continuation keeps the
    // pool, which drops what it is given once closed, and hands the answer to it from the
    // thread that completes the future.
    result.then(boost::launch::sync, [shared = m_server.sharedServingExecutor(),
                                      answer = std::move(answer)](boost::future<std::string> done) mutable {
        shared->submit([answer = std::move(answer), done = std::move(done)]() mutable { answer(std::move(done)); });
    });
}

void AsyncServiceCore::refuseArgument(zmq::socket_t& socket, const Routing& routing, const char* argument) {
    const std::string text = std::string("Invalid Request: argument ") + argument + " out of range";
    refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, text.c_str());
}

void AsyncServiceCore::refuse(zmq::socket_t& socket, const Routing& routing, dov::kiv::zpb::rr::CompletionCode code,
                              const char* text) {
    auto header = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
    header->set_code(code);
    if (text != nullptr) {
        header->set_message(text);
    }
    sendReply(socket, routing, std::move(header), nullptr);
}

void AsyncServiceCore::Answer::operator()(boost::future<std::string> done) noexcept {
    const std::shared_ptr<AsyncServiceCore> self = service.lock();
    if (!self) {
        return;
    }
    try {
        if (!done.has_exception()) {
            std::unique_ptr<google::protobuf::Message> data = self->m_envelopes.makeResult();
            out.setValue(out.select, *data, done.get());
            endSpan(span);
            self->sendCompletedReply(*socket, routing, std::move(data));
            return;
        }
        const boost::exception_ptr error = done.get_exception_ptr();
        std::unique_ptr<google::protobuf::Message> data = self->m_envelopes.makeResult();
        if (out.setException(out.select, *data, error)) {
            endSpan(span);
            self->sendCompletedReply(*socket, routing, std::move(data));
            return;
        }
        try {
            boost::rethrow_exception(error);
        } catch (const boost::broken_promise& e) {
            endSpan(span);
            LOG4CPLUS_ERROR(self->logger, e.what());
            // The servant will never answer; tell the caller now instead of letting it
            // wait for its time-out.
            self->sendUnhandledExceptionReply(*socket, routing, error);
        } catch (...) {
            endSpan(span);
            self->sendUnhandledExceptionReply(*socket, routing, error);
        }
    } catch (...) {
        // Building or sending the reply failed; the caller's time-out applies.
    }
}

} // namespace dov::kiv::zpb::detail::rr
