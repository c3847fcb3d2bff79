#pragma once

#include <kiv/zpb/detail/binding/CompleteMessage.hpp>
#include <kiv/zpb/detail/rr/ZpbServiceTraits.hpp>

#include <dov/kiv/Future.hpp>
#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ServerContext.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/rr/ServingExecutor.hpp>
#include <dov/kiv/zpb/detail/rr/ServerContextZpb.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <zpb.pb.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <log4cplus/loggingmacros.h>
#include <opentelemetry/trace/span_metadata.h>
#include <zmq.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

// The server side of a command interface: checks and decodes each request, calls the
// servant and answers once the servant's future is ready. Servant is the asynchronous
// servant interface; ZpbServiceTraits<Servant> names the envelopes and the interface
// exception. The generated dispatcher supplies dispatch(), one case per command.
template <typename Servant>
class AsyncServiceImpl : public virtual ZpbRrEntity,
                         public std::enable_shared_from_this<AsyncServiceImpl<Servant>> {
public:
    using Traits = ZpbServiceTraits<Servant>;
    using Request = typename Traits::Request;
    using Reply = typename Traits::Reply;
    using Return = typename Traits::Return;
    using SpanPtr = std::shared_ptr<opentelemetry::trace::Span>;

    AsyncServiceImpl(ZpbServer& server, std::shared_ptr<Servant> servant, std::string name,
                     const std::shared_ptr<Kiv>& kiv)
        : m_server(server), m_servant(std::move(servant)), m_name(std::move(name)), m_kiv(kiv) {}

    std::string serviceName() const override { return m_name; }
    std::string serviceDescription() const override { return Servant::serviceDescription(); }

    void processRequest(MessageReader& request, const Routing& routing) override {
        zmq::socket_t& socket = request.socket();
        const dov::kiv::zpb::rr::ZpbHeader& header = request.header();
        if (!request.hasMore()) {
            refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "missing request frame");
            return;
        }
        if (header.has_type_hash() && header.type_hash() != 0 && header.type_hash() != Traits::typeHash) {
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
        auto parsed = std::make_shared<Request>();
        if (!parseComplete(*parsed, frame.data(), frame.size())) {
            refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, "Invalid Request: Request parsing failed");
            return;
        }
        if (parsed->data().request_case() == 0) {
            refuse(socket, routing, dov::kiv::zpb::rr::UNKNOWN_METHOD, nullptr);
            return;
        }
        dispatch(socket, routing, header, std::shared_ptr<const Request>(std::move(parsed)));
    }

    void sendReply(zmq::socket_t& socket, const Routing& routing,
                   std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header, std::unique_ptr<Return> data) {
        Reply reply;
        reply.set_allocated_header(header.release());
        if (data) {
            reply.set_allocated_data(data.release());
        }
        std::string bytes;
        reply.SerializePartialToString(&bytes);
        m_server.sendReply(socket, routing.route, routing.topicFrame, routing.replyHeader, bytes);
    }

    void sendCompletedReply(zmq::socket_t& socket, const Routing& routing, std::unique_ptr<Return> data) {
        if (!data->IsInitialized()) {
            // A result the client could not parse would leave it with "Reply not recognized";
            // it learns what was wrong instead.
            // The text is taken here, as for a throwing servant (see serve()).
            try {
                binding::requireComplete(*data, "Result of " + m_name, this->logger);
            } catch (const std::exception& e) {
                refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, e.what());
            } catch (...) {
                refuse(socket, routing, dov::kiv::zpb::rr::UNHANDLED_EXCEPTION, "Unknown");
            }
            return;
        }
        auto header = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
        header->set_code(dov::kiv::zpb::rr::COMPLETED);
        sendReply(socket, routing, std::move(header), std::move(data));
    }

    void sendUnhandledExceptionReply(zmq::socket_t& socket, const Routing& routing, const boost::exception_ptr& error) {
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

protected:
    // One case per command: calls serve() with the command's servant call and result field.
    virtual void dispatch(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
                          std::shared_ptr<const Request> request) = 0;

    // Runs one accepted command. call(servant) calls the servant's method and returns its
    // future; out(Return&) selects the command's result message in a reply. The request
    // stays alive until the reply has been sent. Both are handed on without their types, so
    // that what follows the call is compiled once for the service rather than per command.
    template <typename Call, typename Out>
    void serve(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
               const char* spanName, std::shared_ptr<const Request> request, Call call, Out out) {
        serveCommand(socket, routing, header, spanName, std::move(request),
                     ServantCall{&call, [](void* erased, Servant& servant) { return (*static_cast<Call*>(erased))(servant); }},
                     ResultSlot::of(+out));
    }

    // A basic argument whose field holds more values than the command's type    // A basic argument whose field holds more values than the command's type: a value that
    // does not fit is refused with the invalid-request code, naming the argument, and the
    // servant is not called; cutting it would run the command with another value.
    template <typename Narrow, typename Wide>
    bool argumentFits(zmq::socket_t& socket, const Routing& routing, Wide value, const char* argument) {
        if (fitsIn<Narrow>(value)) {
            return true;
        }
        const std::string text = std::string("Invalid Request: argument ") + argument + " out of range";
        refuse(socket, routing, dov::kiv::zpb::rr::INVALID_REQUEST, text.c_str());
        return false;
    }

private:
    // The servant's call of one command, called before serveCommand returns.
    struct ServantCall {
        void* call;
        boost::future<std::string> (*run)(void* call, Servant& servant);
    };

    // The result message of one command in a reply (the generated out(Return&)), and how its
    // value or the interface exception is written into it.
    struct ResultSlot {
        using Erased = void (*)();
        Erased select;
        void (*setValue)(Erased select, Return& data, std::string value);
        void (*setException)(Erased select, Return& data, const typename Traits::ExceptionImpl& e);

        template <typename Message>
        static ResultSlot of(Message* (*select)(Return&)) {
            return {reinterpret_cast<Erased>(select),
                    [](Erased erased, Return& data, std::string value) {
                        reinterpret_cast<Message* (*)(Return&)>(erased)(data)->set_retval(std::move(value));
                    },
                    [](Erased erased, Return& data, const typename Traits::ExceptionImpl& e) {
                        Traits::setException(*reinterpret_cast<Message* (*)(Return&)>(erased)(data), e);
                    }};
        }
    };

    void serveCommand(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
                      const char* spanName, std::shared_ptr<const Request> request, ServantCall call, ResultSlot out) {
        SpanPtr span;
        if (header.has_trace_context()) {
            span = util::tracing::createSpan(Traits::name, spanName, header.trace_context(),
                                             opentelemetry::trace::SpanKind::kServer);
            util::tracing::ScopeManagerFactory::getScopeManager()->activate(span);
        }
        auto context = std::make_unique<ServerContextZpb<std::string>>(m_kiv);
        dov::kiv::rr::ServerContextProvider::setInstance(context);

        boost::future<std::string> result;
        try {
            result = call.run(call.call, *m_servant);
            if (!result.valid()) {
                throw KivException("Servant returned a future without a shared state");
            }
        } catch (const typename Traits::Exception& e) {
            // The interface exception thrown before a future exists answers the caller as
            // the same exception failing the future would.
            result = boost::make_exceptional_future<std::string>(e);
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
        std::weak_ptr<AsyncServiceImpl> weak = this->shared_from_this();
        zmq::socket_t* target = &socket;
        auto& pool = m_server.servingExecutor();
        if (result.is_ready()) {
            // A synchronous servant's answer: the continuation goes to the pool as it is, without
            // the shared state and executor reference that waiting for the future would take.
            pool.submit([weak, target, routing, span, request, out, done = std::move(result)]() mutable {
                if (auto self = weak.lock()) {
                    self->complete(std::move(done), *target, routing, span, out);
                }
            });
            return;
        }
        // The servant's future may complete once the server is gone: the continuation keeps the
        // pool, which drops what it is given once closed, and hands the answer to it from the
        // thread that completes the future.
        result.then(boost::launch::sync, [shared = m_server.sharedServingExecutor(), weak, target, routing, span,
                                          request, out](boost::future<std::string> done) mutable {
            shared->submit([weak, target, routing, span, request, out, done = std::move(done)]() mutable {
                if (auto self = weak.lock()) {
                    self->complete(std::move(done), *target, routing, span, out);
                }
            });
        });
    }

    template <typename Narrow, typename Wide>
    static bool fitsIn(Wide value) {
        if constexpr (std::is_signed_v<Wide> && !std::is_signed_v<Narrow>) {
            if (value < 0) {
                return false;
            }
        }
        const auto narrowed = static_cast<Narrow>(value);
        if constexpr (!std::is_signed_v<Wide> && std::is_signed_v<Narrow>) {
            if (narrowed < 0) {
                return false;
            }
        }
        return static_cast<Wide>(narrowed) == value;
    }

    static void endSpan(const SpanPtr& span) { util::tracing::endSpan(span); }

    void refuse(zmq::socket_t& socket, const Routing& routing, dov::kiv::zpb::rr::CompletionCode code,
                const char* text) {
        auto header = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
        header->set_code(code);
        if (text != nullptr) {
            header->set_message(text);
        }
        sendReply(socket, routing, std::move(header), nullptr);
    }

    void complete(boost::future<std::string> done, zmq::socket_t& socket, const Routing& routing, const SpanPtr& span,
                  ResultSlot out) noexcept {
        try {
            if (!done.has_exception()) {
                auto data = std::make_unique<Return>();
                out.setValue(out.select, *data, done.get());
                endSpan(span);
                sendCompletedReply(socket, routing, std::move(data));
                return;
            }
            const boost::exception_ptr error = done.get_exception_ptr();
            try {
                boost::rethrow_exception(error);
            } catch (const typename Traits::Exception& e) {
                auto data = std::make_unique<Return>();
                out.setException(out.select, *data, typename Traits::ExceptionImpl(e));
                endSpan(span);
                sendCompletedReply(socket, routing, std::move(data));
            } catch (const boost::broken_promise& e) {
                endSpan(span);
                LOG4CPLUS_ERROR(this->logger, e.what());
                // The servant will never answer; tell the caller now instead of letting it
                // wait for its time-out.
                sendUnhandledExceptionReply(socket, routing, error);
            } catch (...) {
                endSpan(span);
                sendUnhandledExceptionReply(socket, routing, error);
            }
        } catch (...) {
            // Building or sending the reply failed; the caller's time-out applies.
        }
    }

    ZpbServer& m_server;
    std::shared_ptr<Servant> m_servant;
    const std::string m_name;
    const std::shared_ptr<Kiv>& m_kiv;
};

} // namespace dov::kiv::zpb::detail::rr
