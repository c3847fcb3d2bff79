#pragma once

#include <kiv/zpb/detail/binding/CompleteMessage.hpp>

#include <dov/kiv/KivException.hpp>

#include <log4cplus/logger.h>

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

} // namespace dov::kiv::zpb::detail::rr
