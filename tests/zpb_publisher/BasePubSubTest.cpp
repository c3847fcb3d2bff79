/*
 * Checks which states of a publish/subscribe entity its state check refuses, and with what
 * exception text. A subclass makes the check and the state field public, so a test writes the
 * state directly instead of bringing the entity there through the runtime. The table at the end
 * supplies each state with its expected text, and the state also names the test.
 */
#include "FakeRuntime.hpp"

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>

#include <gtest/gtest.h>

#include <ostream>

namespace zpbpublishertest {
namespace {

// The base as its owners see it.
class Entity : public dov::kiv::zpb::detail::ps::ZpbBasePubSub {
public:
    using ZpbBasePubSub::ZpbBasePubSub;
    using ZpbBasePubSub::checkState;
    using ZpbBasePubSub::state;
};

class BasePubSubTest : public ::testing::Test {
protected:
    // Built anew for each test, so a state forced in one case does not reach the next.
    Entity entity{"zpb.ps://127.0.0.1:41235/base", {}, {}, FakeZpbKiv::make()};
};

struct StateCase {
    dov::kiv::zpb::detail::ps::EntityState state;
    const char* refusal;  // nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StateCase.
void PrintTo(const StateCase& c, std::ostream* out) { *out << static_cast<int>(c.state); }

std::string stateName(dov::kiv::zpb::detail::ps::EntityState state) {
    switch (state) {
    case dov::kiv::zpb::detail::ps::INITIALIZING:
        return "Initializing";
    case dov::kiv::zpb::detail::ps::INITIALIZED:
        return "Initialized";
    case dov::kiv::zpb::detail::ps::CLOSED:
        return "Closed";
    }
    return "Unknown";
}

class CheckStateTest : public BasePubSubTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CheckStateTest, RefusesEveryStateButInitialized) {
    LogCapture log("qem.kiv.zpb.internal");
    entity.state = GetParam().state;
    // An accepted state may log nothing at any level, while a refused one is only barred from
    // logging errors.
    if (GetParam().refusal == nullptr) {
        EXPECT_NO_THROW(entity.checkState());
        EXPECT_TRUE(log.records().empty());
        return;
    }
    try {
        entity.checkState();
        FAIL() << "accepted";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), GetParam().refusal);
    }
    // The exception tells the caller; the log does not tell it again.
    EXPECT_TRUE(log.messages(log4cplus::ERROR_LOG_LEVEL).empty());
}

INSTANTIATE_TEST_SUITE_P(States, CheckStateTest,
                         ::testing::Values(StateCase{dov::kiv::zpb::detail::ps::INITIALIZING, "Entity is not INITIALIZED"},
                                           StateCase{dov::kiv::zpb::detail::ps::INITIALIZED, nullptr},
                                           StateCase{dov::kiv::zpb::detail::ps::CLOSED, "Entity closed"}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return stateName(info.param.state); });

} // namespace
} // namespace zpbpublishertest
