#pragma once

#include <kiv/zpb/detail/rr/ZpbServiceTraits.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>

#include <zpb.pb.h>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <google/protobuf/message.h>
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

class ZpbServer;

// The server side of a command interface that no service type touches: checks each request,
// calls the servant through the typed shell and answers once the servant's future is ready.
// It knows the service's envelopes only through Envelopes, so that it is compiled once for
// every service; AsyncServiceImpl adds the servant and the decoding of each command.
class AsyncServiceCore : public virtual ZpbRrEntity, public std::enable_shared_from_this<AsyncServiceCore> {
public:
    // The servant's call of one command, called before serveCommand returns. It may throw.
    struct ServantCall {
        void* call;
        boost::future<std::string> (*run)(void* call);
    };

    // What touches the service's request, reply and result envelopes.
    struct Envelopes {
        // Checked against every request's header.
        uint32_t typeHash;
        // The interface name, for spans.
        const char* name;
        std::shared_ptr<google::protobuf::Message> (*makeRequest)();
        // Which command a parsed request calls; 0 for none.
        int (*command)(const google::protobuf::Message& request);
        std::unique_ptr<google::protobuf::Message> (*makeResult)();
        // The reply of `header` and `result` (none: the reply carries no data), serialised.
        std::string (*serializeReply)(std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header,
                                      std::unique_ptr<google::protobuf::Message> result);
        // Runs a servant call; the interface exception thrown before a future exists answers the
        // caller as the same exception failing the future would.
        boost::future<std::string> (*callServant)(ServantCall call);
    };

    // The result message of one command in a reply (the generated out(Return&)), and how its
    // value or the interface exception is written into it.
    struct ResultSlot {
        using Erased = void (*)();
        Erased select;
        void (*setValue)(Erased select, google::protobuf::Message& result, std::string value);
        // Writes the interface exception that `error` holds; false when it holds another failure.
        bool (*setException)(Erased select, google::protobuf::Message& result, const boost::exception_ptr& error);
    };

    std::string serviceName() const override;

    void processRequest(MessageReader& request, const Routing& routing) override;

    void sendReply(zmq::socket_t& socket, const Routing& routing,
                   std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header,
                   std::unique_ptr<google::protobuf::Message> result);
    void sendCompletedReply(zmq::socket_t& socket, const Routing& routing,
                            std::unique_ptr<google::protobuf::Message> result);
    void sendUnhandledExceptionReply(zmq::socket_t& socket, const Routing& routing, const boost::exception_ptr& error);

protected:
    AsyncServiceCore(ZpbServer& server, std::string name, const std::shared_ptr<Kiv>& kiv, const Envelopes& envelopes);

    // The request accepted, parsed and calling a command: the shell's dispatch.
    virtual void dispatchRequest(zmq::socket_t& socket, const Routing& routing,
                                 const dov::kiv::zpb::rr::ZpbHeader& header,
                                 std::shared_ptr<const google::protobuf::Message> request) = 0;

    // Runs one accepted command: the servant's call, then the reply once its future is ready,
    // the request alive until the reply has been sent.
    void serveCommand(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
                      const char* spanName, std::shared_ptr<const void> request, ServantCall call, ResultSlot out);

    // Refuses a basic argument whose value does not fit the command's type, naming it.
    void refuseArgument(zmq::socket_t& socket, const Routing& routing, const char* argument);

private:
    struct Answer;

    void refuse(zmq::socket_t& socket, const Routing& routing, dov::kiv::zpb::rr::CompletionCode code,
                const char* text);

    ZpbServer& m_server;
    const std::string m_name;
    const std::shared_ptr<Kiv>& m_kiv;
    const Envelopes& m_envelopes;
};

// The server side of a command interface: decodes each command's arguments for the servant.
// Servant is the asynchronous servant interface; ZpbServiceTraits<Servant> names the envelopes
// and the interface exception. The generated dispatcher supplies dispatch(), one case per command.
template <typename Servant>
class AsyncServiceImpl : public AsyncServiceCore {
public:
    using Traits = ZpbServiceTraits<Servant>;
    using Request = typename Traits::Request;
    using Reply = typename Traits::Reply;
    using Return = typename Traits::Return;

    AsyncServiceImpl(ZpbServer& server, std::shared_ptr<Servant> servant, std::string name,
                     const std::shared_ptr<Kiv>& kiv)
        : AsyncServiceCore(server, std::move(name), kiv, envelopes), m_servant(std::move(servant)) {}

    std::string serviceDescription() const override { return Servant::serviceDescription(); }

protected:
    // One case per command: calls serve() with the command's servant call and result field.
    virtual void dispatch(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
                          std::shared_ptr<const Request> request) = 0;

    // Runs one accepted command. call(servant) calls the servant's method and returns its
    // future; out(Return&) selects the command's result message in a reply. The request
    // stays alive until the reply has been sent. Both are handed on without their types, so
    // that what follows the call is compiled once for every service rather than per command.
    template <typename Call, typename Out>
    void serve(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
               const char* spanName, std::shared_ptr<const Request> request, Call call, Out out) {
        struct Bound {
            Call& call;
            Servant& servant;
        } bound{call, *m_servant};
        serveCommand(socket, routing, header, spanName, std::move(request),
                     ServantCall{&bound,
                                 [](void* erased) {
                                     auto& b = *static_cast<Bound*>(erased);
                                     return b.call(b.servant);
                                 }},
                     resultSlot(+out));
    }

    // A basic argument whose field holds more values than the command's type: a value that
    // does not fit is refused with the invalid-request code, naming the argument, and the
    // servant is not called; cutting it would run the command with another value.
    template <typename Narrow, typename Wide>
    bool argumentFits(zmq::socket_t& socket, const Routing& routing, Wide value, const char* argument) {
        if (fitsIn<Narrow>(value)) {
            return true;
        }
        refuseArgument(socket, routing, argument);
        return false;
    }

private:
    void dispatchRequest(zmq::socket_t& socket, const Routing& routing, const dov::kiv::zpb::rr::ZpbHeader& header,
                         std::shared_ptr<const google::protobuf::Message> request) final {
        dispatch(socket, routing, header, std::static_pointer_cast<const Request>(std::move(request)));
    }

    template <typename Message>
    static ResultSlot resultSlot(Message* (*select)(Return&)) {
        using Select = Message* (*)(Return&);
        return {reinterpret_cast<ResultSlot::Erased>(select),
                [](ResultSlot::Erased erased, google::protobuf::Message& result, std::string value) {
                    reinterpret_cast<Select>(erased)(static_cast<Return&>(result))->set_retval(std::move(value));
                },
                [](ResultSlot::Erased erased, google::protobuf::Message& result, const boost::exception_ptr& error) {
                    try {
                        boost::rethrow_exception(error);
                    } catch (const typename Traits::Exception& e) {
                        Traits::setException(*reinterpret_cast<Select>(erased)(static_cast<Return&>(result)),
                                             typename Traits::ExceptionImpl(e));
                        return true;
                    } catch (...) {
                        return false;
                    }
                }};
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

    static inline const Envelopes envelopes{
        Traits::typeHash,
        Traits::name,
        []() -> std::shared_ptr<google::protobuf::Message> { return std::make_shared<Request>(); },
        [](const google::protobuf::Message& request) {
            return static_cast<int>(static_cast<const Request&>(request).data().request_case());
        },
        []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<Return>(); },
        [](std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header, std::unique_ptr<google::protobuf::Message> result) {
            Reply reply;
            reply.set_allocated_header(header.release());
            if (result) {
                reply.set_allocated_data(static_cast<Return*>(result.release()));
            }
            std::string bytes;
            reply.SerializePartialToString(&bytes);
            return bytes;
        },
        [](ServantCall call) {
            try {
                return call.run(call.call);
            } catch (const typename Traits::Exception& e) {
                return boost::make_exceptional_future<std::string>(e);
            }
        }};

    std::shared_ptr<Servant> m_servant;
};

} // namespace dov::kiv::zpb::detail::rr
