#include <kiv/utility/shared_vector.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using dov::kiv::shared_vector;

TEST(SharedVector, NullBufferGivesAnEmptyVector) {
    const shared_vector<const float> v(std::shared_ptr<const float>(), 3, 2, 5);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.offset(), 0u);
    EXPECT_EQ(v.total(), 0u);
    EXPECT_EQ(v.begin(), v.end());
}

TEST(SharedVector, ViewsElementsFromItsOffsetWithoutOwningThem) {
    std::array<unsigned int, 5> storage{10, 11, 12, 13, 14};
    shared_vector<unsigned int> view(std::shared_ptr<unsigned int>(storage.data(), [](unsigned int*) {}), 1, 3, 5);
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view.data(), storage.data() + 1);
    EXPECT_EQ(std::vector<unsigned int>(view.begin(), view.end()), (std::vector<unsigned int>{11, 12, 13}));
    storage[2] = 99;
    EXPECT_EQ(view[1], 99u);
    EXPECT_THROW(view.at(3), std::out_of_range);
}

TEST(SharedVector, CopiesShareTheBufferAndCopyNoElement) {
    const shared_vector<const float> a{1.f, 2.f};
    const shared_vector<const float> b = a;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.use_count(), 2);
}

TEST(SharedVector, BuiltFromValuesOwnsACopy) {
    std::vector<unsigned int> source{1, 2, 3, 4, 5};
    const shared_vector<const unsigned int> v(source.begin(), source.end());
    source[0] = 7;
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v.size(), 5u);
    EXPECT_NE(v.data(), source.data());
}

TEST(SharedVector, FreezingMovesTheBufferWithoutCopying) {
    shared_vector<float> writable(2);
    writable[0] = 4.f;
    const float* elements = writable.data();
    const shared_vector<const float> frozen = dov::kiv::freeze(std::move(writable));
    EXPECT_EQ(frozen.data(), elements);
    EXPECT_EQ(frozen[0], 4.f);
    EXPECT_TRUE(writable.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SharedVector, RefusesToFreezeASharedBuffer) {
    shared_vector<float> writable(2);
    const shared_vector<float> other = writable;
    try {
        dov::kiv::freeze(std::move(writable));
        FAIL() << "froze a shared buffer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't freeze non-unique vector");
    }
    EXPECT_EQ(other.use_count(), 2);  // the refused vector still shares the buffer
}

TEST(SharedVector, ComparesElementsNotBuffers) {
    EXPECT_EQ((shared_vector<const float>{1.f, 2.f}), (shared_vector<const float>{1.f, 2.f}));
    EXPECT_NE((shared_vector<const float>{1.f, 2.f}), (shared_vector<const float>{1.f}));
}

} // namespace
