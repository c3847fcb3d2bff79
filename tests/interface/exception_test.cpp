/*
 * Checks the exception classes of the three interfaces as callers meet them: constructed, copied,
 * caught by a base class and thrown through the middleware's helper. Throughout, what() gives the
 * qualified class name, while the description and code come only from the getters.
 */
#include <pelkif/PelkException.hpp>
#include <vornif/VornException.hpp>
#include <wxsimif/WxSimException.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

namespace {

static_assert(std::is_base_of_v<dov::kiv::KivException, vornif::VornException>);
static_assert(std::is_base_of_v<std::runtime_error, pelkif::PelkException>);
// Called on a const object, since handlers usually catch by const reference.
static_assert(std::is_same_v<decltype(std::declval<const pelkif::PelkException&>().getCode()), int32_t>);

TEST(InterfaceException, WhatNamesTheClassWhateverTheDescription) {
    // A handler that logs only what() loses the description, so it has to call getDesc() as well.
    EXPECT_STREQ(vornif::VornException("guide probe 7 does not exist").what(), "::vornif::VornException");
    EXPECT_STREQ(vornif::VornException().what(), "::vornif::VornException");
    EXPECT_STREQ(pelkif::PelkException("busy", 3).what(), "::pelkif::PelkException");
    EXPECT_STREQ(wxsimif::WxSimException("no file", -1).what(), "::wxsimif::WxSimException");
}

TEST(InterfaceException, GettersReturnTheMemberValues) {
    EXPECT_EQ(vornif::VornException("not guiding").getDesc(), "not guiding");
    const pelkif::PelkException pelk("mode already active", 42);
    EXPECT_EQ(pelk.getDesc(), "mode already active");
    EXPECT_EQ(pelk.getCode(), 42);
    const wxsimif::WxSimException wx("bad file", -7);
    EXPECT_EQ(wx.getDesc(), "bad file");
    EXPECT_EQ(wx.getCode(), -7);
}

TEST(InterfaceException, DefaultHasEmptyDescriptionAndCodeZero) {
    const pelkif::PelkException e;
    EXPECT_EQ(e.getDesc(), "");
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(vornif::VornException().getDesc(), "");
}

TEST(InterfaceException, CopiesReportTheSameMembers) {
    const pelkif::PelkException original("lost", 9);
    const pelkif::PelkException copy(original);
    // Starts with an empty description and code 0, so the values "lost" and 9 seen below can only
    // come from the assignment.
    pelkif::PelkException assigned;
    assigned = original;
    // The cast gives both pointers the same type; a braced list of a const and a non-const pointer
    // has no common element type to deduce.
    for (const pelkif::PelkException* e : {&copy, static_cast<const pelkif::PelkException*>(&assigned)}) {
        EXPECT_EQ(e->getDesc(), "lost");
        EXPECT_EQ(e->getCode(), 9);
        EXPECT_STREQ(e->what(), "::pelkif::PelkException");
    }
}

TEST(InterfaceException, GetDescReturnsACopy) {
    const vornif::VornException e("text");
    auto desc = e.getDesc();
    desc += " changed";
    EXPECT_EQ(e.getDesc(), "text");
}

TEST(InterfaceException, IsCaughtAsMiddlewareAndStandardException) {
    try {
        // Caught by reference to a base, the object is not sliced, so what() still names the
        // thrown class.
        throw vornif::VornException("refused");
    } catch (const dov::kiv::KivException& e) {
        EXPECT_STREQ(e.what(), "::vornif::VornException");
    }
    try {
        throw pelkif::PelkException("refused", 1);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "::pelkif::PelkException");
    }
}

TEST(InterfaceException, KeepsItsMembersWhenThrownWrapped) {
    try {
        // The handler names the interface's own type, so whatever the helper throws must still be
        // catchable as PelkException.
        dov::kiv::throw_exception(pelkif::PelkException("remote", 5));
        // Without this line the test would pass with no expectation run if the helper returned.
        FAIL() << "nothing thrown";
    } catch (const pelkif::PelkException& e) {
        EXPECT_EQ(e.getDesc(), "remote");
        EXPECT_EQ(e.getCode(), 5);
    }
}

} // namespace
