#include <dov/kiv/util/Uuid.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

namespace dov::kiv::util {

std::string newUUID() {
    // The generator is seeded once; it is not thread-safe, hence the lock. Never destroyed: a
    // subscription may be made while the exit handlers run.
    struct Generator {
        std::mutex mutex;
        boost::uuids::random_generator generator;
    };
    static auto* const shared = new Generator;
    std::lock_guard<std::mutex> lock(shared->mutex);
    return boost::uuids::to_string(shared->generator());
}

} // namespace dov::kiv::util
