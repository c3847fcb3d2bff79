#pragma once

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>

#include <pybind11/pybind11.h>

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace dov::kiv::bindings {

// A time-out or duration as Python code gives it: a datetime.timedelta, or a float taken as
// seconds; milliseconds, truncated toward zero. Whatever Python can express converts: a
// duration beyond `unbounded` (an infinite float included) means "no bound" and is held at
// `unbounded` (the middleware's own unbounded wait, which native code may add to any clock of
// the process); a negative one is held at -`unbounded` and stays negative, for the middleware
// to refuse. An int is not a duration (TypeError); NaN is no duration at all (ValueError).
struct Timeout {
    static constexpr std::chrono::milliseconds unbounded = util::UNBOUNDED_WAIT;

    std::chrono::milliseconds value{0};

    bool bounded() const { return value < unbounded; }
    // Where the time-out, begun now, ends.
    util::Deadline deadline() const { return util::Deadline::after(value); }

    static Timeout of(long double milliseconds) {
        const auto limit = static_cast<long double>(unbounded.count());
        if (milliseconds >= limit) {
            return Timeout{unbounded};
        }
        if (milliseconds <= -limit) {
            return Timeout{-unbounded};
        }
        return Timeout{std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))};
    }
};

} // namespace dov::kiv::bindings

namespace pybind11::detail {

template <>
class type_caster<dov::kiv::bindings::Timeout> {
public:
    bool load(handle src, bool) {
        using dov::kiv::bindings::Timeout;
        if (!src) {
            return false;
        }
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) {
                throw error_already_set();
            }
        }
        if (PyDelta_Check(src.ptr())) {
            // Days may be negative, seconds and microseconds are not. |days| <= 999999999: all
            // in microseconds would not fit into 64 bits, in milliseconds it does.
            const std::int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            std::int64_t millis = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(src.ptr())) * 86400000
                                  + static_cast<std::int64_t>(PyDateTime_DELTA_GET_SECONDS(src.ptr())) * 1000
                                  + micros / 1000;
            if (millis < 0 && micros % 1000 != 0) {
                ++millis;
            }
            value = Timeout::of(static_cast<long double>(millis));
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            const double seconds = PyFloat_AsDouble(src.ptr());
            if (std::isnan(seconds)) {
                throw value_error("NaN is not a duration");
            }
            value = Timeout::of(std::trunc(static_cast<long double>(seconds) * 1000.0L));
            return true;
        }
        return false;
    }

    PYBIND11_TYPE_CASTER(dov::kiv::bindings::Timeout, const_name("datetime.timedelta"));
};

} // namespace pybind11::detail
