/*
 * Gives the runtime tests two small types and the traits that name them; the loader's library and
 * entry point names are built from those strings.
 */
#pragma once

#include <dov/kiv/KivTypeTraits.hpp>

#include <cstdint>

namespace ddstest {
struct Sample {
    uint32_t value = 0;
};
// LoaderTest uses this type for the entry point that is not found.
struct Nothing {};
} // namespace ddstest

template <>
struct dov::kiv::KivTypeTraits<ddstest::Sample, true> {
    static constexpr const char* libraryName = "ddstest";
    static constexpr const char* name = "ddstest_Sample";
};
template <>
struct dov::kiv::KivTypeTraits<ddstest::Nothing, true> {
    static constexpr const char* libraryName = "ddstest";
    static constexpr const char* name = "ddstest_Nothing";
};
