#pragma once

#include "SubscriberAccess.hpp"

#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <dov/kiv/util/Deadline.hpp>

#include <fastdds/dds/core/condition/Condition.hpp>
#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
    ReaderWait(const SubscriberAccess& access, std::string deleteFailure);
    ~ReaderWait();

    ReaderWait(const ReaderWait&) = delete;
    ReaderWait& operator=(const ReaderWait&) = delete;

    // Waits up to the duration for unread data or for the subscriber's close. The wait text is
    // logged as "errMsg:" and the message when prefixed is true, the message alone otherwise.
    Result wait(std::chrono::nanoseconds duration, bool prefixed = true);

    // Waits until `end` at the longest, without end when it has none.
    Result waitUntil(const util::SystemDeadline& end, bool prefixed = true) {
        return end.bounded() ? wait(end.left(), prefixed) : waitForever(prefixed);
    }

    // Waits without end until unread data arrives or the subscriber is closed.
    Result waitForever(bool prefixed = true);

    // Gives up the wait set and deletes the read condition; a failed deletion raises here.
    void finish() { finish(true); }

private:
    // Whether samples are held back already. The trigger is cleared before the look, so that
    // samples held back after it end the wait that follows.
    bool heldBack();
    void attach(const eprosima::fastdds::dds::Condition& attached);
    [[noreturn]] void fail(const std::string& text, int32_t code, bool prefixed);
    void finish(bool raise);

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
