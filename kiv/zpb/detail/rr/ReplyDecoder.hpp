#pragma once

#include <zpb.pb.h>

#include <google/protobuf/message_lite.h>

#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::rr {

// Who waits for the future of a call, which decides where the call ends. The application's
// future ends on the client loop, where the continuations it attached run, in order. The
// future of a synchronous call is its caller's alone, nothing is attached to it and decoding
// a reply runs no application code: it ends on the thread that learns the outcome, so that the
// caller is not handed its reply through the client thread.
enum class CallForm { Asynchronous, Synchronous };

// A command's decoder of its reply (the generated decode<Cmd>, a command's result from its reply
// or the failure the reply reports, thrown), held without the service's reply type: the table
// and the reader are compiled once for every service.
class ReplyDecoder {
public:
    ReplyDecoder() = default;
    template <typename Reply>
    explicit ReplyDecoder(std::string (*decode)(const Reply&))
        : m_decode(reinterpret_cast<Erased>(decode)), m_apply([](Erased erased, const google::protobuf::MessageLite& reply) {
              return reinterpret_cast<std::string (*)(const Reply&)>(erased)(static_cast<const Reply&>(reply));
          }) {}

    // The reply must be of the type the decoder was made for.
    std::string operator()(const google::protobuf::MessageLite& reply) const { return m_apply(m_decode, reply); }

private:
    using Erased = void (*)();
    Erased m_decode = nullptr;
    std::string (*m_apply)(Erased, const google::protobuf::MessageLite&) = nullptr;
};

// What the reader needs of a service's reply envelope, whose type it does not know.
struct ReplyType {
    // An empty reply.
    std::unique_ptr<google::protobuf::MessageLite> (*make)() = nullptr;
    // A reply that carries only `header`: what a server sends when it has nothing else to say.
    std::unique_ptr<google::protobuf::MessageLite> (*headerOnly)(std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header) =
        nullptr;
};

template <typename Reply>
ReplyType replyTypeOf() {
    return {[]() -> std::unique_ptr<google::protobuf::MessageLite> { return std::make_unique<Reply>(); },
            [](std::unique_ptr<dov::kiv::zpb::rr::ReplyHeader> header) -> std::unique_ptr<google::protobuf::MessageLite> {
                auto reply = std::make_unique<Reply>();
                reply->set_allocated_header(header.release());
                return reply;
            }};
}

} // namespace dov::kiv::zpb::detail::rr
