/*
 * Checks the per-thread holder of the request/reply server context, and that the zpb context
 * refuses asynchronous answers. Installing a context takes it out of the caller's pointer, and a
 * thread that installed nothing sees none.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ServerContext.hpp>
#include <dov/kiv/zpb/detail/rr/ServerContextZpb.hpp>

#include <gtest/gtest.h>

#include <thread>

using dov::kiv::rr::ServerContextProvider;
using dov::kiv::zpb::detail::rr::ServerContextZpb;

TEST(ServerContext, InstalledContextIsThePerThreadCurrentOneAndReplacesThePrevious) {
    const std::shared_ptr<dov::kiv::Kiv> kiv;
    auto first = std::make_unique<ServerContextZpb<std::string>>(kiv);
    ServerContextProvider::setInstance(first);
    EXPECT_EQ(first, nullptr);
    auto* installed = ServerContextProvider::instance.get();
    ASSERT_NE(installed, nullptr);

    auto second = std::make_unique<ServerContextZpb<std::string>>(&kiv);
    ServerContextProvider::setInstance(second);
    EXPECT_NE(ServerContextProvider::instance.get(), nullptr);
    EXPECT_EQ(ServerContextProvider::instance->getKiv(), kiv);

    // A fresh thread starts with an empty instance although this one has a context installed. The
    // join keeps the check inside the test.
    std::thread([] { EXPECT_EQ(ServerContextProvider::instance, nullptr); }).join();
}

TEST(ServerContext, ZpbContextRefusesAsynchronousAnswers) {
    const std::shared_ptr<dov::kiv::Kiv> kiv;
    ServerContextZpb<std::string> context(kiv);
    try {
        // An exception of another type would escape the handler and fail the test.
        context.createAmi();
        FAIL() << "createAmi succeeded";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Non AMI request");
    }
}
