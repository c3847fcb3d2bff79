// How a data entity takes the sample its holder owns: ownership passes only once the shared
// count exists, so that a failure to make it leaves the sample to be released once.
#include <AllocationProbe.hpp>

#include <kiv/dds/detail/binding/Sample.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

namespace {

namespace binding = dov::kiv::dds::detail::binding;

// A sample that counts its destructions and the releases of its memory, kept in a slot of its
// own, so that a second release is counted rather than corrupting the heap.
struct Counted {
    ~Counted() { ++destroyed; }

    static void* operator new(std::size_t) { return slot; }
    static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return slot; }
    static void operator delete(void*) noexcept { ++released; }

    int value = 0;

    static inline int destroyed = 0;
    static inline int released = 0;
    alignas(alignof(std::max_align_t)) static inline unsigned char slot[64];
};

TEST(SharedSample, AShareThatCannotBeMadeLeavesTheSampleReleasedOnce) {
    {
        auto holder = binding::newSample<Counted>();
        vorn_test::failNextAllocationOnThisThread();
        EXPECT_THROW(binding::shareSample(holder), std::bad_alloc);
    }
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(Counted::released, 1);
}

} // namespace
