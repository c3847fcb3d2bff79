#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>
#include <string>

namespace dov::kiv {

// Root of the middleware's failures; the interface exceptions derive from it too.
class KivException : public std::runtime_error {
public:
    explicit KivException(const std::string& message) : std::runtime_error(message) {}
    ~KivException() override = default;
};

// A deadline passed: a publish, a synchronous command or a pending request.
class TimeoutException : public KivException {
public:
    using KivException::KivException;
    ~TimeoutException() override = default;
};

// An operation on an entity in the wrong state (closed, not initialised, foreign sample).
class IllegalStateException : public KivException {
public:
    using KivException::KivException;
    ~IllegalStateException() override = default;
};

// The remote side received a null data entity.
class DataEntityNullException : public KivException {
public:
    using KivException::KivException;
    ~DataEntityNullException() override = default;
};

// The remote side expected another type than it was sent.
class HashMismatchException : public KivException {
public:
    using KivException::KivException;
    ~HashMismatchException() override = default;
};

// The remote side failed with an error it could not hand back as an interface exception.
class UnhandledRemoteException : public KivException {
public:
    using KivException::KivException;
    ~UnhandledRemoteException() override = default;
};

// Throws a copy of `e` wrapped in boost::wrapexcept<E>, so that it carries Boost's
// exception information and can be transported between threads; handlers for E and its
// bases still catch it.
template <typename E>
[[noreturn]] inline void throw_exception(const E& e) {
    boost::throw_exception(e, BOOST_CURRENT_LOCATION);
}

} // namespace dov::kiv
