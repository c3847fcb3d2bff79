#pragma once

#include <dov/kiv/util/ProcessEnd.hpp>

#include <memory>

namespace dov::kiv::util::tracing::detail {

// Builds the statics of OpenTelemetry that tracing reaches and answers tracing's part of the
// end: called once, as the end is armed, before the end's exit handler is set, so that the end
// runs before those statics are destroyed.
std::shared_ptr<ProcessEnd::Part> prepareForTheEnd();

} // namespace dov::kiv::util::tracing::detail
