/*
 * Turns broken lengths into Fast CDR exceptions, with a separate type for a payload that runs out.
 */
#include <kiv/dds/detail/binding/CdrRules.hpp>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>

namespace dov::kiv::dds::detail::binding::cdr_rules {

// Does not return, so readMembers needs no return of its own after longDheader or pastDheader.
void refuse(const char* why) {
    throw eprosima::fastcdr::exception::BadParamException(why);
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
