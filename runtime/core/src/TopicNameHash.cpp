/*
 * Hashes the bytes of a name with 32-bit FNV-1a; the multiplication wraps modulo 2^32.
 */
#include <dov/kiv/util/TopicNameHash.hpp>

namespace dov::kiv::util {

uint32_t topicNameHash(const std::string& name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace dov::kiv::util
