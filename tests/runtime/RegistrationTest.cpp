#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Registration.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace dov::kiv;
using namespace dov::kiv::zpb::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// An entity as the runtime sees it: its events() hands the registration events on.
struct Entity : EventsHandler {
    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        if (event == REGISTERED) {
            registration.registered(socket);
        } else if (event == UNREGISTERED) {
            registration.unregistered();
        }
        return true;
    }

    Registration registration;
};

// What the runtime does with a register or unregister call.
enum class Runtime { ANSWERS_REGISTERED, ANSWERS_UNREGISTERED, SILENT, THROWS };

// Answers through the handler it is given, as the runtime does from its own thread, before the
// call returns.
void run(Runtime runtime, std::weak_ptr<EventsHandler>& handler) {
    if (runtime == Runtime::THROWS) {
        throw std::runtime_error("Cannot bind: address in use");
    }
    const auto live = handler.lock();
    if (!live || runtime == Runtime::SILENT) {
        return;
    }
    std::shared_ptr<zmq::socket_t> socket;
    live->events(socket, runtime == Runtime::ANSWERS_REGISTERED ? REGISTERED : UNREGISTERED);
}

const log4cplus::Logger logger = log4cplus::Logger::getInstance("test.registration");
const std::string REFUSAL = "Entity did not receive registered event";

TEST(RegistrationWait, AnAnswerStoredBeforeTheWaitEndsItAtOnce) {
    Registration registration;
    registration.registered(nullptr);
    const auto start = Clock::now();
    EXPECT_TRUE(registration.waitUntil(REGISTERED, util::Deadline::after(Registration::ANSWER_WAIT)));
    EXPECT_LT(Clock::now() - start, milliseconds(100));
}

TEST(RegistrationWait, AnotherAnswerWakesTheWaitButDoesNotEndIt) {
    Registration registration;
    std::thread runtime([&] {
        std::this_thread::sleep_for(milliseconds(50));
        registration.registered(nullptr);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(registration.waitUntil(UNREGISTERED, util::Deadline::after(milliseconds(400))));
    EXPECT_GE(Clock::now() - start, milliseconds(400));
    runtime.join();
}

TEST(RegistrationWait, AnAnswerArrivingDuringTheWaitEndsIt) {
    Registration registration;
    std::thread runtime([&] {
        std::this_thread::sleep_for(milliseconds(50));
        registration.unregistered();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(registration.waitUntil(UNREGISTERED, util::Deadline::after(Registration::ANSWER_WAIT)));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    runtime.join();
}

struct EnrolCase {
    const char* name;
    Registration::Answer answer;
    Runtime runtime;
    // What leaves enrol: nothing, the refusal, or the runtime's own exception.
    enum { ENROLLED, REFUSED, RUNTIME_ERROR } outcome;
    // Whether the refusal comes only once the registration's bound has passed.
    bool waitsOutTheBound;
};

void PrintTo(const EnrolCase& c, std::ostream* out) { *out << c.name; }

class RegistrationEnrol : public ::testing::TestWithParam<EnrolCase> {};

// The publisher, the subscribers and the client wait for REGISTERED alone; the server takes the
// first answer, since the runtime tells it at once that its endpoint cannot be bound. A refusal
// of the runtime's own passes unchanged, without the entity's record.
TEST_P(RegistrationEnrol, EndsAsTheAnswerSays) {
    const EnrolCase& c = GetParam();
    const auto entity = std::make_shared<Entity>();
    dov::kiv::testing::LogCapture log("test.registration");
    const auto start = Clock::now();
    std::string thrown;
    try {
        entity->registration.enrol(
            entity, [&](std::weak_ptr<EventsHandler>& handler) { run(c.runtime, handler); }, logger, REFUSAL,
            c.answer);
    } catch (const KivException& e) {
        thrown = e.what();
    } catch (const std::runtime_error& e) {
        thrown = std::string("runtime: ") + e.what();
    }
    const auto took = Clock::now() - start;
    switch (c.outcome) {
    case EnrolCase::ENROLLED:
        EXPECT_EQ(thrown, "");
        EXPECT_TRUE(log.records().empty());
        break;
    case EnrolCase::REFUSED:
        EXPECT_EQ(thrown, REFUSAL);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, log4cplus::ERROR_LOG_LEVEL);
        EXPECT_EQ(log.records()[0].message, REFUSAL);
        break;
    case EnrolCase::RUNTIME_ERROR:
        EXPECT_EQ(thrown, "runtime: Cannot bind: address in use");
        EXPECT_TRUE(log.records().empty());
        break;
    }
    if (c.waitsOutTheBound) {
        EXPECT_GE(took, Registration::ANSWER_WAIT);
    } else {
        EXPECT_LT(took, milliseconds(1000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationEnrol,
    ::testing::Values(
        EnrolCase{"Registered", Registration::Answer::REGISTERED, Runtime::ANSWERS_REGISTERED, EnrolCase::ENROLLED,
                  false},
        EnrolCase{"UnregisteredDoesNotEndTheWait", Registration::Answer::REGISTERED, Runtime::ANSWERS_UNREGISTERED,
                  EnrolCase::REFUSED, true},
        EnrolCase{"RuntimeRefuses", Registration::Answer::REGISTERED, Runtime::THROWS, EnrolCase::RUNTIME_ERROR,
                  false},
        EnrolCase{"FirstAnswerRegistered", Registration::Answer::FIRST, Runtime::ANSWERS_REGISTERED,
                  EnrolCase::ENROLLED, false},
        EnrolCase{"FirstAnswerUnregisteredRefusesAtOnce", Registration::Answer::FIRST, Runtime::ANSWERS_UNREGISTERED,
                  EnrolCase::REFUSED, false},
        EnrolCase{"FirstAnswerRuntimeRefuses", Registration::Answer::FIRST, Runtime::THROWS,
                  EnrolCase::RUNTIME_ERROR, false}),
    [](const ::testing::TestParamInfo<EnrolCase>& info) { return std::string(info.param.name); });

struct WithdrawCase {
    const char* name;
    // How the registration went before: REGISTERED, a refusal of the runtime, or none made.
    enum { ENROLLED, RUNTIME_REFUSED, NEVER } before;
    bool liveHandler;
    Runtime runtime;
    // What the unregister call is given for the runtime's thread: the full bound, or none left.
    bool fullBound;
    // Whether withdraw returns only once the bound has passed.
    bool waitsOutTheBound;
};

void PrintTo(const WithdrawCase& c, std::ostream* out) { *out << c.name; }

class RegistrationWithdraw : public ::testing::TestWithParam<WithdrawCase> {};

// A live handler waits for UNREGISTERED within the bound and goes on without it; an entity going
// away waits for nothing and gives the runtime's thread only as long as the registration could
// still be answered.
TEST_P(RegistrationWithdraw, WaitsAndBoundsAsTheRegistrationWent) {
    const WithdrawCase& c = GetParam();
    const auto entity = std::make_shared<Entity>();
    if (c.before != WithdrawCase::NEVER) {
        const Runtime registering =
            c.before == WithdrawCase::ENROLLED ? Runtime::ANSWERS_REGISTERED : Runtime::THROWS;
        try {
            entity->registration.enrol(
                entity, [&](std::weak_ptr<EventsHandler>& handler) { run(registering, handler); }, logger, REFUSAL);
        } catch (const std::runtime_error&) {
        }
    }
    std::weak_ptr<EventsHandler> handler;
    if (c.liveHandler) {
        handler = entity;
    }
    const auto start = Clock::now();
    util::Deadline given = util::Deadline::none();
    entity->registration.withdraw(handler, [&](std::weak_ptr<EventsHandler>& answered, const util::Deadline& until) {
        EXPECT_EQ(answered.expired(), !c.liveHandler);
        given = until;
        run(c.runtime, answered);
    });
    const auto took = Clock::now() - start;
    ASSERT_TRUE(given.bounded());
    if (c.fullBound) {
        // Fixed when withdraw began.
        EXPECT_GE(given.left(start), Registration::ANSWER_WAIT);
        EXPECT_LE(given.left(start), Registration::ANSWER_WAIT + milliseconds(100));
    } else {
        EXPECT_TRUE(given.passed(start + milliseconds(1)));
    }
    if (c.waitsOutTheBound) {
        EXPECT_GE(took, Registration::ANSWER_WAIT);
    } else {
        EXPECT_LT(took, milliseconds(1000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationWithdraw,
    ::testing::Values(
        WithdrawCase{"Answered", WithdrawCase::ENROLLED, true, Runtime::ANSWERS_UNREGISTERED, true, false},
        WithdrawCase{"NeverAnswered", WithdrawCase::ENROLLED, true, Runtime::SILENT, true, true},
        WithdrawCase{"GoingAwayRegistered", WithdrawCase::ENROLLED, false, Runtime::SILENT, true, false},
        WithdrawCase{"GoingAwayAfterTheRuntimeRefused", WithdrawCase::RUNTIME_REFUSED, false, Runtime::SILENT, false,
                     false},
        WithdrawCase{"GoingAwayNeverRegistered", WithdrawCase::NEVER, false, Runtime::SILENT, false, false}),
    [](const ::testing::TestParamInfo<WithdrawCase>& info) { return std::string(info.param.name); });

// A registration unanswered when its entity goes away: the runtime's thread is given the rest of
// the registration's bound, not a bound of its own.
TEST(RegistrationWithdraw, GoingAwayWhileUnansweredGivesTheRestOfTheRegistrationsBound) {
    const auto entity = std::make_shared<Entity>();
    util::Deadline given = util::Deadline::none();
    std::thread away;
    const auto start = Clock::now();
    try {
        entity->registration.enrol(
            entity,
            [&](std::weak_ptr<EventsHandler>&) {
                // Let go of from another thread while the runtime has the registration in hand.
                away = std::thread([&] {
                    std::this_thread::sleep_for(milliseconds(200));
                    entity->registration.withdraw(
                        {}, [&](std::weak_ptr<EventsHandler>&, const util::Deadline& until) { given = until; });
                });
            },
            logger, REFUSAL);
    } catch (const KivException&) {
    }
    away.join();
    ASSERT_TRUE(given.bounded());
    // Fixed before the register call, not when the entity went away.
    EXPECT_GE(given.left(start), Registration::ANSWER_WAIT);
    EXPECT_LE(given.left(start), Registration::ANSWER_WAIT + milliseconds(100));
}

} // namespace
