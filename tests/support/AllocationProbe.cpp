/*
 * Replaces the global operator new and delete so that a test can count allocations and make one
 * fail. Every replaced new goes through allocate, and every delete frees with std::free to match
 * its malloc.
 */
#include <AllocationProbe.hpp>

#include <cstdlib>
#include <new>

namespace {

// Kept per thread, so allocations made by other threads neither change a test's count nor use up
// its refusal.
thread_local std::size_t allocations = 0;
thread_local bool refuseNext = false;

void* allocate(std::size_t size) {
    if (refuseNext) {
        // Cleared before throwing, so just one allocation is refused; it is not counted.
        refuseNext = false;
        throw std::bad_alloc();
    }
    ++allocations;
    // malloc may return null for zero bytes, whereas operator new must return a usable pointer.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

namespace vorn_test {

std::size_t allocationsOnThisThread() {
    return allocations;
}

void failNextAllocationOnThisThread() {
    refuseNext = true;
}

} // namespace vorn_test

void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

// The forms that answer null rather than throw, replaced too: a sanitizer's own would hand out
// memory that the replaced delete then frees as its own.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
