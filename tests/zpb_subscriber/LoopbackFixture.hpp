#pragma once

#include <Patience.hpp>
#include <WarmUp.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <string>

// Publishers and subscribers made through QemFactory, so through the binding library's entry
// points and the real runtime, on TCP loopback. Every test binds its own port, since the tests
// of one build may run side by side.
namespace zpbsubscribertest {

inline std::string loopbackUri(int port, const std::string& topic) {
    return "zpb.ps://127.0.0.1:" + std::to_string(port) + topic;
}

using vorn_test::eventually;
using vorn_test::warmUp;

} // namespace zpbsubscribertest
