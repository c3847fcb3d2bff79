/*
 * Prints the broken rule to stderr, then aborts the process.
 */
#include "FuzzInput.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn_fuzz {

void fail(const char* rule) {
    std::fprintf(stderr, "broken rule: %s\n", rule);
    std::abort();
}

} // namespace vorn_fuzz
