/*
 * Gives the loader tests two types whose traits name the same library, so that one can be found
 * there and the other fails at its entry point.
 */
#pragma once

#include <dov/kiv/KivTypeTraits.hpp>

#include <string>

namespace kivtest {
struct Sample {
    std::string text;
};
struct Nothing {};
} // namespace kivtest

template <>
struct dov::kiv::KivTypeTraits<kivtest::Sample, true> {
    static constexpr const char* libraryName = "kivtest";
    static constexpr const char* name = "kivtest_Sample";
};
template <>
struct dov::kiv::KivTypeTraits<kivtest::Nothing, true> {
    static constexpr const char* libraryName = "kivtest";
    static constexpr const char* name = "kivtest_Nothing";
};
