#pragma once

#include <dov/kiv/KivException.hpp>

#include <string>

namespace dov::kiv::zpb::detail::binding {

// The protobuf twin of an interface enumeration value. A value outside the enumeration is
// refused here: the message field could not hold it, and a message carrying it would be
// refused whole by every receiver.
template <typename ProtobufEnum, typename Enum>
ProtobufEnum toProtobufEnum(Enum value, bool (*isValid)(int), const char* enumName) {
    const int number = static_cast<int>(value);
    if (!isValid(number)) {
        throw dov::kiv::KivException("Invalid value " + std::to_string(static_cast<unsigned long long>(value)) +
                                     " for enumeration " + enumName);
    }
    return static_cast<ProtobufEnum>(number);
}

} // namespace dov::kiv::zpb::detail::binding
