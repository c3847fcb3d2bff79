// Every command service end to end over TCP loopback, one suite over all of them: both client
// forms against both servant forms, and a client let go from its own continuation.

#include "Loopback.hpp"

#include <PelkifZpbCommandCases.hpp>
#include <VornifZpbCommandCases.hpp>

#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using zpb_commands::CommandCase;

struct CaseName {
    template <typename Case>
    static std::string GetName(int) {
        return Case::name;
    }
};

dov::kiv::Kiv::RrQosList replyTime(int ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

template <typename Case>
class CommandService : public testing::Test {};

using Cases = testing::Types<CommandCase<vornif::VornCmds>, CommandCase<pelkif::PelkCmds>>;
TYPED_TEST_SUITE(CommandService, Cases, CaseName);

// The asynchronous servant answers from another thread and reads the structure arguments
// there, after the dispatcher has returned.
TYPED_TEST(CommandService, AnswersEachCommandWithItsOwnResultInEveryForm) {
    using S = TypeParam;
    // Each form gets arguments of another seed.
    unsigned seed = 0;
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
            zpb_commands::Loopback<S> service(servant, synchronousServant);
            const auto commands = S::commands(seed++);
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
    zpb_commands::Loopback<S> service(std::make_shared<typename S::EchoServant>(), true);
    std::shared_ptr<typename S::Async> client = service.template client<typename S::Async>(replyTime(5000));
    const auto command = S::commands().front();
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
