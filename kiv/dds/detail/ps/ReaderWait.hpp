#pragma once

#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <fastdds/dds/core/condition/Condition.hpp>
#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>

#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace dov::kiv::dds::detail::ps {

// Where poll and readDataEvents end that wait for `timeout` (0 or more): at the first moment
// 1 ms or more past it, on the system clock, as their time-outs are counted. A time-out of a
// century or more has no end: the call then lasts until the subscriber is closed (or, with a
// count limit, the count is reached).
inline util::SystemDeadline readsEnd(std::chrono::milliseconds timeout) {
    return util::SystemDeadline::after(util::isUnboundedWait(timeout) ? timeout
                                                                       : timeout + std::chrono::milliseconds(1));
}

// A wait set on the subscriber's reader, for one call of poll or of readDataEvents: a read
// condition on the unread samples of alive instances, a guard condition that samples held back
// for the subscriber's reads trigger and one that closing the subscriber triggers. The read
// condition holds the reader, so a close of the subscriber during the call leaves it valid
// until the condition is deleted.
class ReaderWait {
public:
    enum class Result { Data, Timeout, Closed };

    // deleteFailure: the text of a failed deletion of the read condition.
    template <typename T, typename Sample>
    ReaderWait(const SubscriberAccess<T, Sample>& access, std::string deleteFailure)
        : reader(access.reader), held(access.held), logger(access.logger), uri(access.uri),
          deleteFailure(std::move(deleteFailure)) {
        if (!access.waits->enter(closing, arrived)) {
            throw dov::kiv::IllegalStateException("Entity closed Uri: " + uri);
        }
        pass.emplace(*access.waits, closing);
        condition = reader->create_readcondition(states::NOT_READ, states::ANY_VIEW, states::ALIVE);
        if (condition == nullptr) {
            LOG4CPLUS_ERROR(logger, "Failed to create a read condition");
            throw std::runtime_error("Failed to create a read condition");
        }
        waitSet.emplace();
        attach(*condition);
        attach(arrived);
        attach(closing);
    }

    ~ReaderWait() { finish(false); }

    ReaderWait(const ReaderWait&) = delete;
    ReaderWait& operator=(const ReaderWait&) = delete;

    // Waits up to the duration for unread data or for the subscriber's close. The wait text is
    // logged as "errMsg:" and the message when prefixed is true, the message alone otherwise.
    Result wait(std::chrono::nanoseconds duration, bool prefixed = true) {
        if (heldBack()) {
            return Result::Data;
        }
        eprosima::fastdds::dds::ConditionSeq active;
        const int32_t code = waitSet->wait(active, ToDdsDurationT(duration));
        if (code == retcode::TIMEOUT) {
            return Result::Timeout;
        }
        if (code != retcode::OK) {
            fail("Wait set wait error.", code, prefixed);
        }
        for (const auto* fired : active) {
            if (fired == &closing) {
                return Result::Closed;
            }
        }
        return Result::Data;
    }

    // Waits until `end` at the longest, without end when it has none.
    Result waitUntil(const util::SystemDeadline& end, bool prefixed = true) {
        return end.bounded() ? wait(end.left(), prefixed) : waitForever(prefixed);
    }

    // Waits without end until unread data arrives or the subscriber is closed.
    Result waitForever(bool prefixed = true) {
        if (heldBack()) {
            return Result::Data;
        }
        eprosima::fastdds::dds::ConditionSeq active;
        const int32_t code = waitSet->wait(active, eprosima::fastdds::dds::c_TimeInfinite);
        if (code != retcode::OK && code != retcode::TIMEOUT) {
            fail("Wait set wait error.", code, prefixed);
        }
        for (const auto* fired : active) {
            if (fired == &closing) {
                return Result::Closed;
            }
        }
        return code == retcode::OK ? Result::Data : Result::Timeout;
    }

    // Gives up the wait set and deletes the read condition; a failed deletion raises here.
    void finish() { finish(true); }

private:
    // Whether samples are held back already. The trigger is cleared before the look, so that
    // samples held back after it end the wait that follows.
    bool heldBack() {
        arrived.set_trigger_value(false);
        return held->pending();
    }

    void attach(const eprosima::fastdds::dds::Condition& attached) {
        const int32_t code = waitSet->attach_condition(attached);
        if (code != retcode::OK) {
            finish(false);
            fail("Failed to attach a condition to a waitset.", code, true);
        }
    }

    [[noreturn]] void fail(const std::string& text, int32_t code, bool prefixed) {
        const std::string message = text + " Uri:" + uri + " code:" + std::to_string(code);
        if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
            LOG4CPLUS_ERROR(logger, (prefixed ? "errMsg:" : "") << message);
        }
        throw std::runtime_error(message);
    }

    void finish(bool raise) {
        waitSet.reset();
        if (condition == nullptr) {
            return;
        }
        const int32_t code = reader->delete_readcondition(condition);
        condition = nullptr;
        if (code != retcode::OK) {
            const std::string message = deleteFailure + std::to_string(code);
            LOG4CPLUS_ERROR(logger, message);
            if (raise) {
                throw std::runtime_error(message);
            }
        }
    }

    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::shared_ptr<const HeldBackWake> held;
    log4cplus::Logger logger;
    std::string uri;
    std::string deleteFailure;
    // Both outlive the pass: the subscriber's close and its held-back samples reach them until
    // the call has left the gate.
    eprosima::fastdds::dds::GuardCondition closing;
    eprosima::fastdds::dds::GuardCondition arrived;
    std::optional<WaitGate::Pass> pass;
    eprosima::fastdds::dds::ReadCondition* condition = nullptr;
    std::optional<eprosima::fastdds::dds::WaitSet> waitSet;
};

} // namespace dov::kiv::dds::detail::ps
