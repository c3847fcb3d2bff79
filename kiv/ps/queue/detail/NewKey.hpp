#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace dov::kiv::ps::queue::detail {

// A fresh random identifier in the usual 8-4-4-4-12 form, used as the key of predicates and
// synchronous subscriptions. Only its uniqueness matters; the key order decides which of
// several overlapping predicates sees a new event first.
inline std::string newUUID() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    const std::uint64_t high = generator();
    const std::uint64_t low = generator();
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                  static_cast<unsigned>((high & 0x0fff) | 0x4000),
                  static_cast<unsigned>(((low >> 48) & 0x3fff) | 0x8000),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

} // namespace dov::kiv::ps::queue::detail
