#pragma once

// What the global operator new of a test program did on the calling thread. A program that
// uses it links AllocationProbe.cpp, which replaces the global operator new and delete for
// the whole program: every allocation is counted per thread and, on request, refused once.

#include <cstddef>

namespace vorn_test {

// Allocations through the global operator new on the calling thread since it started.
std::size_t allocationsOnThisThread();

// The next allocation through the global operator new on the calling thread throws
// std::bad_alloc.
void failNextAllocationOnThisThread();

} // namespace vorn_test
