#include <dov/kiv/rr/da/DataAccessSync.hpp>

namespace dov::kiv::rr::da {

DataAccessSync::Registry& DataAccessSync::registry() {
    // Never destroyed: values may be written while the exit handlers run.
    static auto* const made = new Registry;
    return *made;
}

} // namespace dov::kiv::rr::da
