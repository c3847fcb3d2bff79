#pragma once

#include <fastdds/dds/core/status/StatusMask.hpp>

namespace dov::kiv::dds::detail::ps {

// Every communication status of the DDS standard (all but the three that no entity here
// listens for): what each DDS entity of the binding is created with.
eprosima::fastdds::dds::StatusMask allStatuses();

} // namespace dov::kiv::dds::detail::ps
