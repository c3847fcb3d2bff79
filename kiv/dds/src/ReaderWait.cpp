/*
 * Lets one call block on a subscriber's reader until there is something to read, the time runs out
 * or the subscriber closes. Construction enters the subscriber's wait gate, makes the read
 * condition and attaches it to a wait set together with two guard conditions; the waits then turn
 * what fired into a Result. Explicit finish, the destructor and a failed attach share one
 * teardown.
 */
#include "ReaderWait.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Time.hpp>

#include <log4cplus/loggingmacros.h>

#include <stdexcept>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

ReaderWait::ReaderWait(const SubscriberAccess& access, std::string deleteFailure)
    : reader(access.reader), held(access.held), logger(access.logger), uri(access.uri),
      deleteFailure(std::move(deleteFailure)) {
    if (!access.waits->enter(closing, arrived)) {
        throw dov::kiv::IllegalStateException("Entity closed Uri: " + uri);
    }
    // Made only once the gate has let the call in, so a refused entry leaves no pass behind.
    pass.emplace(*access.waits, closing);
    condition = reader->create_readcondition(fdds::NOT_READ_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                                             fdds::ALIVE_INSTANCE_STATE);
    if (condition == nullptr) {
        LOG4CPLUS_ERROR(logger, "Failed to create a read condition");
        throw std::runtime_error("Failed to create a read condition");
    }
    waitSet.emplace();
    attach(*condition);
    attach(arrived);
    attach(closing);
}

ReaderWait::~ReaderWait() {
    finish(false);
}

ReaderWait::Result ReaderWait::wait(std::chrono::nanoseconds duration, bool prefixed) {
    // Samples held back count as data at once, even when the closing condition has been triggered
    // too.
    if (heldBack()) {
        return Result::Data;
    }
    eprosima::fastdds::dds::ConditionSeq active;
    const int32_t code = waitSet->wait(active, ToDdsDurationT(duration));
    if (code == fdds::RETCODE_TIMEOUT) {
        return Result::Timeout;
    }
    if (code != fdds::RETCODE_OK) {
        fail("Wait set wait error.", code, prefixed);
    }
    // Closing wins over data: when both fired in the same wait, the result is Closed.
    for (const auto* fired : active) {
        if (fired == &closing) {
            return Result::Closed;
        }
    }
    return Result::Data;
}

ReaderWait::Result ReaderWait::waitForever(bool prefixed) {
    if (heldBack()) {
        return Result::Data;
    }
    eprosima::fastdds::dds::ConditionSeq active;
    const int32_t code = waitSet->wait(active, eprosima::fastdds::dds::c_TimeInfinite);
    if (code != fdds::RETCODE_OK && code != fdds::RETCODE_TIMEOUT) {
        fail("Wait set wait error.", code, prefixed);
    }
    for (const auto* fired : active) {
        if (fired == &closing) {
            return Result::Closed;
        }
    }
    return code == fdds::RETCODE_OK ? Result::Data : Result::Timeout;
}

bool ReaderWait::heldBack() {
    arrived.set_trigger_value(false);
    return held->pending();
}

void ReaderWait::attach(const eprosima::fastdds::dds::Condition& attached) {
    const int32_t code = waitSet->attach_condition(attached);
    if (code != fdds::RETCODE_OK) {
        // The destructor does not run when the constructor throws, so the read condition has to be
        // deleted here. With false, a failed deletion is only logged and the attach error is the
        // one raised.
        finish(false);
        fail("Failed to attach a condition to a waitset.", code, true);
    }
}

void ReaderWait::fail(const std::string& text, int32_t code, bool prefixed) {
    const std::string message = text + " Uri:" + uri + " code:" + std::to_string(code);
    if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
        LOG4CPLUS_ERROR(logger, (prefixed ? "errMsg:" : "") << message);
    }
    throw std::runtime_error(message);
}

void ReaderWait::finish(bool raise) {
    // The wait set goes first, so that the read condition is attached to nothing when the reader
    // is asked to delete it.
    waitSet.reset();
    if (condition == nullptr) {
        return;
    }
    const int32_t code = reader->delete_readcondition(condition);
    // Cleared before the code is checked, so that the destructor does not try again after finish()
    // has thrown.
    condition = nullptr;
    if (code != fdds::RETCODE_OK) {
        const std::string message = deleteFailure + std::to_string(code);
        LOG4CPLUS_ERROR(logger, message);
        if (raise) {
            throw std::runtime_error(message);
        }
    }
}

} // namespace dov::kiv::dds::detail::ps
