#pragma once

#include <dov/kiv/util/Time.hpp>

#include <boost/thread/future.hpp>

#include <chrono>

namespace dov::kiv {

// The futures and promises of asynchronous commands.
template <typename T>
using future = boost::future<T>;
template <typename T>
using promise = boost::promise<T>;

namespace util {

// Waits up to `timeout` for the future: without bound for a time-out too long for the clocks
// (Boost's own wait_for adds it to the clock unchecked and fails, or waits no time at all),
// not at all for a negative one.
template <typename T>
boost::future_status waitFor(const boost::future<T>& future, std::chrono::milliseconds timeout) {
    if (isUnboundedWait(timeout)) {
        future.wait();
        return boost::future_status::ready;
    }
    return future.wait_for(boost::chrono::milliseconds(timeout.count() > 0 ? timeout.count() : 0));
}

} // namespace util
} // namespace dov::kiv
