// The I/O threads of the runtime's ZeroMQ context, which carry every connection of the process's
// zpb entities: as many as the processors the process may run on call for, so that one thread
// does not bound the commands and samples of a process with many entities.

#include <Affinity.hpp>
#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>
#include <WarmUp.hpp>

#include <vornif/ApplyParamsArgs.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn_test::patient;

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
    ASSERT_TRUE(vorn_test::bindToProcessors(std::atoi(std::getenv("VORN_PROCESSORS"))));
    const dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::ApplyParamsArgs>(
        "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/io/threads", {}, {});
    std::printf("io threads: %d\n", ioThreads());
    std::fflush(stdout);
}

class IoThreads : public ::testing::TestWithParam<int> {};

// The processor time so far, in clock ticks, of each thread of this process whose name ZeroMQ
// gives its I/O threads, by thread id.
std::map<std::string, long> ioThreadTimes() {
    std::map<std::string, long> times;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            const std::string dir = std::string("/proc/self/task/") + task->d_name;
            std::ifstream comm(dir + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name.rfind("ZMQbg/IO/", 0) != 0) {
                continue;
            }
            std::ifstream statFile(dir + "/stat");
            std::string stat;
            std::getline(statFile, stat);
            // The fields after the name, which is in parentheses: state is the third field, user
            // and system time the fourteenth and fifteenth.
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> field(13);
            for (auto& value : field) {
                fields >> value;
            }
            times[task->d_name] = std::stol(field[11]) + std::stol(field[12]);
        }
        closedir(tasks);
    }
    return times;
}

class SharedIoThread : public ::testing::TestWithParam<bool> {};

// A subscriber of an endpoint that its own process publishes on: the publisher's end and the
// subscriber's end of the connection are carried by one I/O thread, whichever of the two came
// first, so that large samples cross the loopback within one thread. Where they were carried by
// two, the sending thread alone cost as much as both ends on one.
TEST_P(SharedIoThread, CarriesBothEndsOfAConnectionWithinTheProcess) {
    if (vorn_test::usableProcessors() < 8) {
        GTEST_SKIP() << "one I/O thread carries every connection";
    }
    const bool subscriberFirst = GetParam();
    const std::string uri = "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/io/shared";
    const dov::kiv::QemFactory factory;
    std::unique_ptr<dov::kiv::ps::Subscriber<vornif::ApplyParamsArgs>> subscriber;
    std::unique_ptr<dov::kiv::ps::Publisher<vornif::ApplyParamsArgs>> publisher;
    if (subscriberFirst) {
        subscriber = factory.getSubscriber<vornif::ApplyParamsArgs>(uri, {}, {});
    }
    publisher = factory.getPublisher<vornif::ApplyParamsArgs>(uri, {}, {});
    if (!subscriberFirst) {
        subscriber = factory.getSubscriber<vornif::ApplyParamsArgs>(uri, {}, {});
    }
    auto sample = publisher->createDataEntity();
    sample->setTarget("warm-up");
    sample->setReset(true);
    vorn_test::warmUp(*publisher, *subscriber, *sample);
    sample->setTarget(std::string(1 << 20, 'z'));

    // Samples until the I/O threads together have spent a measurable time on them.
    const auto before = ioThreadTimes();
    std::map<std::string, long> gained;
    long total = 0;
    for (int rounds = 0; rounds < 300 && total < 50; ++rounds) {
        constexpr std::size_t ROUND = 8;
        for (std::size_t i = 0; i < ROUND; ++i) {
            publisher->publish(*sample, 5000ms);
        }
        std::size_t arrived = 0;
        ASSERT_TRUE(vorn_test::eventually([&] {
            arrived += subscriber->read(0).size();
            return arrived >= ROUND;
        })) << "round " << rounds << ": " << arrived << " of " << ROUND << " arrived";
        total = 0;
        for (const auto& [thread, time] : ioThreadTimes()) {
            const auto start = before.find(thread);
            gained[thread] = time - (start != before.end() ? start->second : 0);
            total += gained[thread];
        }
    }
    ASSERT_GE(total, 50) << "the I/O threads hardly ran";
    std::vector<long> shares;
    for (const auto& entry : gained) {
        shares.push_back(entry.second);
    }
    std::sort(shares.rbegin(), shares.rend());
    std::ostringstream spread;
    for (const long share : shares) {
        spread << share << " ";
    }
    // The other threads carry the monitors' and heartbeats' little.
    EXPECT_LE(shares.at(1) * 10, total) << "ticks of the I/O threads: " << spread.str();
}

INSTANTIATE_TEST_SUITE_P(Order, SharedIoThread, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SubscriberFirst" : "PublisherFirst";
                         });

// One for each four processors, at least one and at most four.
TEST_P(IoThreads, FollowTheProcessorsTheProcessMayRunOn) {
    const int processors = GetParam();
    if (processors > vorn_test::usableProcessors()) {
        GTEST_SKIP() << "the process may run on " << vorn_test::usableProcessors() << " processors only";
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
