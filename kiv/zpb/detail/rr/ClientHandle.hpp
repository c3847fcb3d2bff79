#pragma once

#include <kiv/zpb/detail/rr/ReplyDecoder.hpp>
#include <kiv/zpb/detail/rr/ZpbServiceTraits.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/ClientRrEntity.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <boost/thread/future.hpp>

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::rr {

// The handle of a command client: owns the transport, the client thread and the loop on
// which the reply continuations run. It knows the service by its name, type hash and reply
// type only, so that it is compiled once for every service; ClientHandle adds the service's
// envelopes.
class ClientHandleCore : public virtual dov::kiv::rr::ClientRrEntity,
                         public std::enable_shared_from_this<ClientHandleCore> {
public:
    ClientHandleCore(const ClientHandleCore&) = delete;
    ClientHandleCore& operator=(const ClientHandleCore&) = delete;
    ~ClientHandleCore() override;

    std::shared_ptr<Kiv> getKiv() const override;
    void close() override;
    boost::future<void> asyncConnect() override;
    dov::kiv::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

    // The reply time that bounds a synchronous call, as the transport read it from the QoS list.
    long replyTimeMs() const;

    // Refuses a synchronous call on a thread where it could never end, before anything is sent.
    void refuseSynchronousCallHere() const;

protected:
    // `service`: the name of the service's spans.
    ClientHandleCore(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                     const std::shared_ptr<ZpbKiv>& zpbKiv, const char* service, uint32_t typeHash,
                     ReplyType replyType);

    // One command, its request carrying its request header: opens its span and sends the
    // request; its reply is decoded and the future completed on the client loop, or for a
    // synchronous call where the reply is read. The request is serialised before this returns.
    boost::future<std::string> send(google::protobuf::MessageLite& request, const char* method, const char* rpcMethod,
                                    ReplyDecoder decode, CallForm form);

private:
    // The transport, the client thread and its loop, and how the handle lets go of them.
    struct State;

    const std::unique_ptr<State> m_state;
};

// The command client of one service: AsyncClient is its interface, Request and Reply its
// envelopes. The command stubs of the generated clients derive from it and send through call().
template <typename AsyncClient, typename Request, typename Reply>
class ClientHandle : public ClientHandleCore {
public:
    // A command's result from its reply, or the failure the reply reports, thrown.
    using Decoder = std::string (*)(const Reply&);

    ClientHandle(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                 const std::shared_ptr<ZpbKiv>& zpbKiv)
        : ClientHandleCore(uri, qos, properties, zpbKiv, ZpbServiceTraits<AsyncClient>::name,
                           ZpbServiceTraits<AsyncClient>::typeHash, replyTypeOf<Reply>()) {}

    // One command (see send).
    boost::future<std::string> call(Request& request, const char* method, const char* rpcMethod, Decoder decode,
                                    CallForm form) {
        request.set_allocated_header(new dov::kiv::zpb::rr::RequestHeader());
        return send(request, method, rpcMethod, ReplyDecoder(decode), form);
    }
};

} // namespace dov::kiv::zpb::detail::rr
