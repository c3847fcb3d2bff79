#include <dov/kiv/util/Uuid.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

namespace dov::kiv::util {

std::string newUUID() {
    // The generator is seeded once; it is not thread-safe, hence the lock.
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    std::lock_guard<std::mutex> lock(mutex);
    return boost::uuids::to_string(generator());
}

} // namespace dov::kiv::util
