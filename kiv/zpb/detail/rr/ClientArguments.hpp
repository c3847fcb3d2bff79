#pragma once

#include <kiv/zpb/detail/binding/CompleteMessage.hpp>

#include <dov/kiv/Future.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ReplyWait.hpp>

#include <log4cplus/logger.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::rr {

// Copies a structure argument into its request field: a zpb entity by one message copy, any
// other implementation member by member through a temporary zpb entity. An argument with
// members not set is refused here, naming them, rather than sent to a server that can only
// reject the request as unparsable.
template <typename Impl, typename T, typename Message>
void copyStructArgument(const std::shared_ptr<T>& argument, const char* nullText, const char* argumentName,
                        Message& field) {
    if (!argument) {
        dov::kiv::throw_exception(DataEntityNullException(nullText));
    }
    if (const auto* entity = dynamic_cast<const Impl*>(argument.get())) {
        field.CopyFrom(entity->protobufMessage());
    } else {
        Impl copy;
        copy.copy(*argument);
        field.CopyFrom(copy.protobufMessage());
    }
    if (!field.IsInitialized()) {
        log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.client");
        binding::requireComplete(field, std::string("Parameter ") + argumentName, logger);
    }
}

// Stores an enumeration argument only when the schema knows the value; otherwise the field
// stays unset and the server refuses the request as unparsable.
template <typename E, typename Message, typename ProtoEnum>
void copyEnumArgument(E value, bool (*isValid)(int), Message& message, void (Message::*set)(ProtoEnum)) {
    if (isValid(static_cast<int>(value))) {
        (message.*set)(static_cast<ProtoEnum>(value));
    }
}

// A structure argument for a servant: an entity over the argument's message inside the
// parsed request, which it keeps alive for as long as the servant keeps the entity.
template <typename T, typename Impl, typename Request, typename Message>
std::shared_ptr<T> viewArgument(const std::shared_ptr<const Request>& request, const Message& field) {
    return std::make_shared<Impl>(std::shared_ptr<Message>(request, const_cast<Message*>(&field)));
}

// The synchronous clients' wait: bounded by the reply time (none when it is too long for the
// clock, no wait when it is not positive), then the future's outcome. The calling thread may
// wait in its own way (util::ReplyWait), which may also give the call up.
inline std::string waitForReply(boost::future<std::string> reply, long replyTimeMs) {
    const auto ready = [&reply](std::chrono::milliseconds slice) {
        return util::waitFor(reply, slice) == boost::future_status::ready;
    };
    if (!util::waitForReply(ready, std::chrono::milliseconds(replyTimeMs))) {
        dov::kiv::throw_exception(TimeoutException("timeout"));
    }
    return reply.get();
}

} // namespace dov::kiv::zpb::detail::rr
