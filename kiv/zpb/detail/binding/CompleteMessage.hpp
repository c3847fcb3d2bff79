#pragma once

#include <dov/kiv/KivException.hpp>

#include <google/protobuf/message.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace dov::kiv::zpb::detail::binding {

// Every member of a structure is a required field. An entity with a member never set still
// serialises, leaving the member out, but no receiver can parse the bytes and each drops
// them: the sample would be lost while its sender was told it went out. So whatever sends an
// entity's message refuses it first when it is incomplete, naming the members that are not
// set (a nested member's as "parent.member", an element of an array of structures as
// "member[i].member"), and logs the refusal at ERROR.
// Whether entities of class ST keep their members in a protobuf message they show.
template <typename ST, typename = void>
struct HasProtobufMessage : std::false_type {};

template <typename ST>
struct HasProtobufMessage<ST, std::void_t<decltype(std::declval<const ST&>().protobufMessage())>> : std::true_type {};

// The interface structure a message carries, "vornif::TelFunction" for the message
// generated.zpb.vornif.TelFunction.
inline std::string structName(const google::protobuf::Message& message) {
    constexpr std::string_view prefix = "generated.zpb.";
    std::string name = message.GetTypeName();
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    }
    for (std::string::size_type dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 2)) {
        name.replace(dot, 1, "::");
    }
    return name;
}

// The refusal of an incomplete message, `what` naming it; empty for a complete one.
inline std::string incompleteness(const google::protobuf::Message& message, const std::string& what) {
    if (message.IsInitialized()) {
        return std::string();
    }
    return what + " is incomplete, members not set: " + message.InitializationErrorString();
}

[[noreturn]] inline void refuseIncomplete(const std::string& refusal, const log4cplus::Logger& logger) {
    LOG4CPLUS_ERROR(logger, refusal);
    dov::kiv::throw_exception(dov::kiv::KivException(refusal));
}

inline void requireComplete(const google::protobuf::Message& message, const std::string& what,
                            const log4cplus::Logger& logger) {
    if (!message.IsInitialized()) {
        refuseIncomplete(incompleteness(message, what), logger);
    }
}

// A data entity's message as requireComplete sees it, its name made only for a refusal.
inline std::string entityIncompleteness(const google::protobuf::Message& message) {
    return message.IsInitialized() ? std::string() : incompleteness(message, "Data entity " + structName(message));
}

} // namespace dov::kiv::zpb::detail::binding
