#pragma once

#include <boost/thread/future.hpp>

namespace dov::kiv {

// The futures and promises of asynchronous commands.
template <typename T>
using future = boost::future<T>;
template <typename T>
using promise = boost::promise<T>;

} // namespace dov::kiv
