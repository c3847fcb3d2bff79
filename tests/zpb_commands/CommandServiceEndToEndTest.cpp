// Every command service end to end over TCP loopback, one suite over all of them: both client
// forms against both servant forms, and a client let go from its own continuation.

#include "PelkCmdsEcho.hpp"
#include "PelkLoopback.hpp"
#include "VornCmdsEcho.hpp"
#include "Loopback.hpp"

#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// What the suite needs of one service: its servants, clients and table of commands.
struct VornCmdsService {
    using Loopback = vorn::test::Loopback;
    using EchoServant = vorn::test::EchoServant;
    using LaterEchoServant = vorn::test::LaterEchoServant;
    using Sync = vornif::VornCmdsSync;
    using Async = vornif::VornCmdsAsync;
    using Arguments = vorn::test::Arguments;
    static constexpr std::size_t commandCount = 30;
    static auto allCommands(const Arguments& args) { return vorn::test::allCommands(args); }
};

struct PelkCmdsService {
    using Loopback = pelk::test::Loopback;
    using EchoServant = pelk::test::EchoServant;
    using LaterEchoServant = pelk::test::LaterEchoServant;
    using Sync = pelkif::PelkCmdsSync;
    using Async = pelkif::PelkCmdsAsync;
    using Arguments = pelk::test::Arguments;
    static constexpr std::size_t commandCount = 12;
    static auto allCommands(const Arguments& args) { return pelk::test::allCommands(args); }
};

struct ServiceName {
    template <typename S>
    static std::string GetName(int) {
        return std::is_same_v<S, VornCmdsService> ? "VornCmds" : "PelkCmds";
    }
};

dov::kiv::Kiv::RrQosList replyTime(int ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

template <typename S>
class CommandService : public testing::Test {};

using Services = testing::Types<VornCmdsService, PelkCmdsService>;
TYPED_TEST_SUITE(CommandService, Services, ServiceName);

// The asynchronous servant answers from another thread and reads the structure arguments
// there, after the dispatcher has returned.
TYPED_TEST(CommandService, AnswersEachCommandWithItsOwnResultInEveryForm) {
    using S = TypeParam;
    for (const bool synchronousServant : {true, false}) {
        for (const bool synchronousClient : {true, false}) {
            SCOPED_TRACE(std::string(synchronousServant ? "sync servant, " : "async servant, ") +
                         (synchronousClient ? "sync client" : "async client"));
            std::shared_ptr<dov::kiv::rr::RrEntity> servant;
            if (synchronousServant) {
                servant = std::make_shared<typename S::EchoServant>();
            } else {
                servant = std::make_shared<typename S::LaterEchoServant>();
            }
            typename S::Loopback service(servant, synchronousServant);
            const typename S::Arguments args;
            const auto commands = S::allCommands(args);
            ASSERT_EQ(commands.size(), S::commandCount);
            if (synchronousClient) {
                auto client = service.template client<typename S::Sync>(replyTime(5000));
                for (const auto& command : commands) {
                    EXPECT_EQ(command.callSync(*client), command.expected) << command.name;
                }
            } else {
                auto client = service.template client<typename S::Async>(replyTime(5000));
                std::vector<boost::future<std::string>> futures;
                for (const auto& command : commands) {
                    futures.push_back(command.callAsync(*client));
                }
                for (std::size_t i = 0; i < commands.size(); ++i) {
                    EXPECT_EQ(futures[i].get(), commands[i].expected) << commands[i].name;
                }
            }
        }
    }
}

TYPED_TEST(CommandService, ClientDestroyedFromItsOwnContinuationDoesNotTerminate) {
    using S = TypeParam;
    typename S::Loopback service(std::make_shared<typename S::EchoServant>(), true);
    std::shared_ptr<typename S::Async> client = service.template client<typename S::Async>(replyTime(5000));
    const typename S::Arguments args;
    const auto command = S::allCommands(args).front();
    std::promise<std::string> seen;
    auto reply = command.callAsync(*client);
    auto done = reply.then(boost::launch::sync, [&client, &seen](boost::future<std::string> answer) {
        client.reset();
        seen.set_value(answer.get());
    });
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), command.expected);
}

} // namespace
