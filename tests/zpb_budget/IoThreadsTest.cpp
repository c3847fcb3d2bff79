// The I/O threads of the runtime's ZeroMQ context, which carry every connection of the process's
// zpb entities: as many as the processors the process may run on call for, so that one thread
// does not bound the commands and samples of a process with many entities.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>

#include <vornif/ApplyParamsArgs.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using vorn_test::patient;

int usableProcessors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
}

// The threads of this process whose name ZeroMQ gives its I/O threads.
int ioThreads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("ZMQbg/IO/", 0) == 0) {
                ++count;
            }
        }
        closedir(tasks);
    }
    return count;
}

// The process is bound to the first VORN_PROCESSORS of the processors it may run on, then
// starts the runtime with a publisher and prints how many I/O threads it has.
TEST(DISABLED_Scene, CountTheIoThreads) {
    const int wanted = std::atoi(std::getenv("VORN_PROCESSORS"));
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
    cpu_set_t bound;
    CPU_ZERO(&bound);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &usable)) {
            CPU_SET(cpu, &bound);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof bound, &bound), 0);
    const dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::ApplyParamsArgs>(
        "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/io/threads", {}, {});
    std::printf("io threads: %d\n", ioThreads());
    std::fflush(stdout);
}

class IoThreads : public ::testing::TestWithParam<int> {};

// One for each four processors, at least one and at most four.
TEST_P(IoThreads, FollowTheProcessorsTheProcessMayRunOn) {
    const int processors = GetParam();
    if (processors > usableProcessors()) {
        GTEST_SKIP() << "the process may run on " << usableProcessors() << " processors only";
    }
    const auto ending =
        vorn_test::runScene("CountTheIoThreads", {"VORN_PROCESSORS=" + std::to_string(processors)}, patient(30000ms));
    ASSERT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
    const int expected = std::clamp(processors / 4, 1, 4);
    EXPECT_NE(ending.output.find("io threads: " + std::to_string(expected) + "\n"), std::string::npos)
        << vorn_test::describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Processors, IoThreads, ::testing::Values(1, 7, 8, 15, 24),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

} // namespace
