/*
 * Builds the status mask from one constant, with bits 3 and 4 clear.
 */
#include "EntityStatuses.hpp"

namespace dov::kiv::dds::detail::ps {

eprosima::fastdds::dds::StatusMask allStatuses() { return eprosima::fastdds::dds::StatusMask(0x7FE7u); }

} // namespace dov::kiv::dds::detail::ps
