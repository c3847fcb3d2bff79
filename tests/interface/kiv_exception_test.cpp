#include <dov/kiv/KivException.hpp>

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

template <typename E>
bool caughtAsOwnKindAndBase(bool wrapped, const std::string& text) {
    try {
        if (wrapped) {
            dov::kiv::throw_exception(E(text));
        }
        throw E(text);
    } catch (const E& e) {
        if (std::string(e.what()) != text) {
            return false;
        }
    }
    try {
        if (wrapped) {
            dov::kiv::throw_exception(E(text));
        }
        throw E(text);
    } catch (const dov::kiv::KivException& e) {
        return std::string(e.what()) == text && dynamic_cast<const E*>(&e) != nullptr;
    }
}

struct Kind {
    const char* name;
    std::function<bool(bool, const std::string&)> check;
};

class MiddlewareException : public ::testing::TestWithParam<Kind> {};

TEST_P(MiddlewareException, IsCaughtByItsKindAndAsKivExceptionWithItsText) {
    EXPECT_TRUE(GetParam().check(false, "timeout"));
}

TEST_P(MiddlewareException, ThrownWrappedIsCaughtTheSameWay) {
    EXPECT_TRUE(GetParam().check(true, "Code:9 Message:type hash mismatch"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MiddlewareException,
    ::testing::Values(Kind{"Kiv", caughtAsOwnKindAndBase<dov::kiv::KivException>},
                      Kind{"Timeout", caughtAsOwnKindAndBase<dov::kiv::TimeoutException>},
                      Kind{"IllegalState", caughtAsOwnKindAndBase<dov::kiv::IllegalStateException>},
                      Kind{"DataEntityNull", caughtAsOwnKindAndBase<dov::kiv::DataEntityNullException>},
                      Kind{"HashMismatch", caughtAsOwnKindAndBase<dov::kiv::HashMismatchException>},
                      Kind{"UnhandledRemote", caughtAsOwnKindAndBase<dov::kiv::UnhandledRemoteException>}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThrowException, CarriesBoostExceptionInformation) {
    try {
        dov::kiv::throw_exception(dov::kiv::TimeoutException("timeout"));
    } catch (const boost::exception& e) {
        EXPECT_NE(dynamic_cast<const dov::kiv::TimeoutException*>(&e), nullptr);
        return;
    }
    FAIL() << "not a boost::exception";
}

TEST(TimeoutException, IsAStandardRuntimeError) {
    try {
        throw dov::kiv::TimeoutException("timeout");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
}

} // namespace
