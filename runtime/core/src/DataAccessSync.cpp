#include <dov/kiv/rr/da/DataAccessSync.hpp>

namespace dov::kiv::rr::da {

DataAccessSync::Registry& DataAccessSync::registry() {
    static Registry made;
    return made;
}

} // namespace dov::kiv::rr::da
