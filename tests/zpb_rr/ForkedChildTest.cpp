// A child forked while the zpb runtime runs (a command service with a client that has called
// it, a subscriber fed by a publisher of the same process) ends normally with exit(). The
// runtime's threads stayed in the parent; the child's end must neither wait for them nor
// crash. The scene runs in a child process of its own, with a bound.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/StartGuidingArgs.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using vorn_test::patient;

TEST(DISABLED_Scene, ForkedChildExits) {
    using Case = zpb_commands::CommandCase<vornif::VornCmds>;
    zpb_commands::Loopback<Case> service(std::make_shared<Case::EchoServant>(), true);
    auto client = service.client<vornif::VornCmdsSync>(
        {std::make_shared<dov::kiv::rr::qos::ReplyTime>(patient(std::chrono::milliseconds(5000)))});
    ASSERT_EQ(client->Ping(), "Ping()");
    dov::kiv::QemFactory factory;
    const std::string topic = "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/fork";
    auto subscriber = factory.getSubscriber<vornif::StartGuidingArgs>(topic, {}, {});
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(topic, {}, {});
    auto sample = std::shared_ptr<vornif::StartGuidingArgs>(publisher->createDataEntity());
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(true);
    ASSERT_TRUE(vorn_test::eventually([&] {
        publisher->publish(*sample, std::chrono::milliseconds(1000));
        return !subscriber->read(0).empty();
    }));
    std::atomic<bool> publishing{true};
    std::thread feeding([&] {
        while (publishing) {
            publisher->publish(*sample, std::chrono::milliseconds(1000));
        }
    });
    const pid_t child = fork();
    if (child == 0) {
        std::exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    const auto giveUp = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(10000));
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    publishing = false;
    feeding.join();
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        std::printf("the forked child hung\n");
        std::fflush(stdout);
        std::exit(5);
    }
    std::printf("the forked child %s %d\n", WIFEXITED(status) ? "exited with" : "ended by signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    std::fflush(stdout);
    std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 6);
}

TEST(ForkedChild, ExitsCleanly) {
    const auto ending = vorn_test::runScene("ForkedChildExits", {}, patient(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
    EXPECT_NE(ending.output.find("the forked child exited with 0"), std::string::npos) << ending.output;
}

} // namespace
