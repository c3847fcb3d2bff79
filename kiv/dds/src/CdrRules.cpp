#include <kiv/dds/detail/binding/CdrRules.hpp>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>

#include <cstring>

namespace dov::kiv::dds::detail::binding::cdr_rules {

void refuse(const char* why) {
    throw eprosima::fastcdr::exception::BadParamException(why);
}

const std::string& writableString(const std::string& value) {
    if (std::memchr(value.data(), '\0', value.size()) != nullptr) {
        refuse("The string contains null characters");
    }
    return value;
}

void assignString(const char* characters, uint32_t length, std::string& value) {
    if (length == 0) {
        refuse("A string's length must count its NUL");
    }
    if (characters[length - 1] != '\0' || std::memchr(characters, '\0', length - 1) != nullptr) {
        refuse("A string must end in its only NUL");
    }
    value.assign(characters, length - 1);
}

void longDheader() {
    refuse("The DHEADER is longer than the rest of the payload");
}

void pastDheader() {
    refuse("A member runs past the end of its DHEADER");
}

void runOut() {
    throw eprosima::fastcdr::exception::NotEnoughMemoryException("A member runs past the end of the payload");
}

} // namespace dov::kiv::dds::detail::binding::cdr_rules
