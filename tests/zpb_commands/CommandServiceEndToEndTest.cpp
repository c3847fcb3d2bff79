// Every command service end to end over TCP loopback, one suite over all of them: both client
// forms against both servant forms, the transfer of failures, calls from many threads, and
// clients let go or closed while in use.

#include "Loopback.hpp"

#include <PelkifZpbCommandCases.hpp>
#include <VornifZpbCommandCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zpb_commands::CommandCase;
using zpb_commands::patientReplyTime;
using VornCmdsCase = CommandCase<vornif::VornCmds>;
using PelkCmdsCase = CommandCase<pelkif::PelkCmds>;

// What each interface's failures read as.
template <typename Case>
struct Texts;
template <>
struct Texts<VornCmdsCase> {
    static constexpr const char* exception = "::vornif::VornException";
    static constexpr const char* notSync = "Invalid service implementation. Should be: ::vornif::VornCmds";
    static constexpr const char* notAsync = "Invalid service implementation. Should be: ::vornif::AsyncVornCmds";
};
template <>
struct Texts<PelkCmdsCase> {
    static constexpr const char* exception = "::pelkif::PelkException";
    static constexpr const char* notSync = "Invalid service implementation. Should be: ::pelkif::PelkCmds";
    static constexpr const char* notAsync = "Invalid service implementation. Should be: ::pelkif::AsyncPelkCmds";
};

template <typename Case>
class CommandService : public testing::Test {};

using Cases = testing::Types<VornCmdsCase, PelkCmdsCase>;
TYPED_TEST_SUITE(CommandService, Cases, zpb_commands::CaseName);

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
                auto client = service.template client<typename S::Sync>(patientReplyTime(5000));
                for (const auto& command : commands) {
                    EXPECT_EQ(command.callSync(*client), command.expected) << command.name;
                }
            } else {
                auto client = service.template client<typename S::Async>(patientReplyTime(5000));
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
    std::shared_ptr<typename S::Async> client = service.template client<typename S::Async>(patientReplyTime(5000));
    const auto command = S::commands().front();
    std::promise<std::string> seen;
    auto reply = command.callAsync(*client);
    auto done = reply.then(boost::launch::sync, [&client, &seen](boost::future<std::string> answer) {
        client.reset();
        seen.set_value(answer.get());
    });
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(answer.get(), command.expected);
}

// An asynchronous servant whose first answer is `misbehave`'s; the later ones are echoes.
template <typename Case>
class MisbehavingServant : public Case::LaterEchoServant {
public:
    explicit MisbehavingServant(std::function<boost::future<std::string>()> misbehave)
        : m_misbehave(std::move(misbehave)) {}

protected:
    boost::future<std::string> answerLater(std::function<std::string()> answer) override {
        if (m_first.exchange(false)) {
            return m_misbehave();
        }
        return Case::LaterEchoServant::answerLater(std::move(answer));
    }

private:
    std::function<boost::future<std::string>()> m_misbehave;
    std::atomic<bool> m_first{true};
};

// An asynchronous servant that fails every command's future with `failure`, from its answer
// thread.
template <typename Case>
class FailingServant : public Case::LaterEchoServant {
public:
    explicit FailingServant(typename Case::Exception failure) : m_failure(std::move(failure)) {}

protected:
    boost::future<std::string> answerLater(std::function<std::string()>) override {
        return this->failLater(m_failure);
    }

private:
    const typename Case::Exception m_failure;
};

// The interface exception, however the servant reports it, reaches the caller with every
// member.
TYPED_TEST(CommandService, InterfaceExceptionReachesTheCallerWithEveryMember) {
    using S = TypeParam;
    const auto command = S::commands().front();
    for (unsigned seed = 0; seed < 3; ++seed) {
        const auto failure = S::sampleException(seed);
        auto failing = [failure] { return std::make_shared<FailingServant<S>>(failure); };
        // A synchronous servant that rethrows what it received as a client rethrows the zpb form
        // the client built, whose values live in its message, not in the plain exception.
        std::exception_ptr received;
        {
            zpb_commands::Loopback<S> upstream(failing(), false);
            try {
                command.callSync(*upstream.template client<typename S::Sync>(patientReplyTime(5000)));
            } catch (const typename S::Exception&) {
                received = std::current_exception();
            }
        }
        ASSERT_TRUE(received);
        const std::vector<std::pair<const char*, std::function<std::shared_ptr<dov::kiv::rr::RrEntity>()>>> servants{
            {"async servant failing its future", failing},
            {"sync servant throwing it",
             [failure] {
                 return std::make_shared<typename S::EchoServant>(
                     [failure](const std::string&, const std::string&) -> std::string { throw failure; });
             }},
            {"sync servant rethrowing what it received",
             [received] {
                 return std::make_shared<typename S::EchoServant>(
                     [received](const std::string&, const std::string&) -> std::string {
                         std::rethrow_exception(received);
                     });
             }},
        };
        for (const auto& [form, servant] : servants) {
            SCOPED_TRACE(std::string(form) + ", seed " + std::to_string(seed));
            auto made = servant();
            zpb_commands::Loopback<S> service(made, std::dynamic_pointer_cast<typename S::Servant>(made) != nullptr);
            auto client = service.template client<typename S::Sync>(patientReplyTime(5000));
            try {
                command.callSync(*client);
                ADD_FAILURE() << "no exception";
            } catch (const typename S::Exception& e) {
                EXPECT_EQ(S::describe(e), S::describe(failure));
                EXPECT_STREQ(e.what(), Texts<S>::exception);
            }
        }
    }
}

TYPED_TEST(CommandService, OtherServantFailuresReachTheCallerAsUnhandledWithTheirText) {
    using S = TypeParam;
    const std::vector<std::pair<std::function<void()>, std::string>> failures{
        {[] { throw std::runtime_error("boom"); }, "Code:7 Message:boom"},
        {[] { throw dov::kiv::TimeoutException("timeout"); }, "Code:7 Message:timeout"},
        {[] { throw 42; }, "Code:7 Message:Unknown"},
    };
    for (const auto& [raise, text] : failures) {
        SCOPED_TRACE(text);
        zpb_commands::Loopback<S> service(
            std::make_shared<typename S::EchoServant>([raise = raise](const std::string&, const std::string&) -> std::string {
                raise();
                return "unreachable";
            }),
            true);
        auto client = service.template client<typename S::Sync>(patientReplyTime(5000));
        try {
            S::commands().back().callSync(*client);
            ADD_FAILURE() << "no exception";
        } catch (const dov::kiv::UnhandledRemoteException& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

// The caller hears of the failure at once rather than waiting out its reply time, and the
// service goes on serving.
TYPED_TEST(CommandService, MisbehavingAsyncServantsAreAnsweredAndGoOnServing) {
    using S = TypeParam;
    const std::vector<std::pair<const char*, std::function<boost::future<std::string>()>>> misbehaviours{
        {"throws instead of failing its future",
         []() -> boost::future<std::string> { throw std::runtime_error("thrown at once"); }},
        {"abandons its promise",
         [] {
             boost::promise<std::string> abandoned;
             return abandoned.get_future();
         }},
    };
    const auto commands = S::commands();
    for (const auto& [name, misbehave] : misbehaviours) {
        SCOPED_TRACE(name);
        zpb_commands::Loopback<S> service(std::make_shared<MisbehavingServant<S>>(misbehave), false);
        auto client = service.template client<typename S::Sync>(patientReplyTime(5000));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(commands.front().callSync(*client), dov::kiv::UnhandledRemoteException);
        EXPECT_LT(std::chrono::steady_clock::now() - start, vorn_test::patient(std::chrono::seconds(3)));
        EXPECT_EQ(commands.back().callSync(*client), commands.back().expected);
    }
}

TYPED_TEST(CommandService, RefusesAServantOfTheOtherForm) {
    using S = TypeParam;
    for (const bool synchronous : {true, false}) {
        std::shared_ptr<dov::kiv::rr::RrEntity> servant;
        if (synchronous) {
            servant = std::make_shared<typename S::LaterEchoServant>();
        } else {
            servant = std::make_shared<typename S::EchoServant>();
        }
        try {
            zpb_commands::Loopback<S> service(servant, synchronous);
            ADD_FAILURE() << "registered";
        } catch (const dov::kiv::KivException& e) {
            EXPECT_STREQ(e.what(), synchronous ? Texts<S>::notSync : Texts<S>::notAsync);
        }
    }
}

TYPED_TEST(CommandService, ManyThreadsEachGetTheirOwnAnswer) {
    using S = TypeParam;
    zpb_commands::Loopback<S> service(std::make_shared<typename S::LaterEchoServant>(), false);
    auto client = service.template client<typename S::Sync>(patientReplyTime(10000));
    constexpr unsigned threads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < threads; ++t) {
        // Each thread its own arguments, of a seed of its own.
        callers.emplace_back([&, commands = S::commands(t)] {
            for (const auto& command : commands) {
                try {
                    if (command.callSync(*client) != command.expected) {
                        ++wrong;
                    }
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Synchronous calls made meanwhile, from other threads and from the continuations themselves,
// leave an asynchronous client's continuations on its own thread, one at a time, in the order
// of their replies (a synchronous servant answers in the order it was asked).
TYPED_TEST(CommandService, ContinuationsKeepTheirOrderAmongSynchronousCalls) {
    using S = TypeParam;
    zpb_commands::Loopback<S> service(std::make_shared<typename S::EchoServant>(), true);
    auto async = service.template client<typename S::Async>(patientReplyTime(10000));
    auto sync = service.template client<typename S::Sync>(patientReplyTime(10000));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 3; ++t) {
        callers.emplace_back([&, commands = S::commands(t + 1)] {
            while (!stop) {
                for (const auto& command : commands) {
                    try {
                        wrong += command.callSync(*sync) == command.expected ? 0 : 1;
                    } catch (const std::exception&) {
                        ++wrong;
                    }
                }
            }
        });
    }
    const auto commands = S::commands();
    constexpr int CALLS = 300;
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    // A reply that came before its continuation was attached runs that continuation here, at
    // once (boost's rule for a ready future), not on the client thread: a round in which that
    // happened (this thread held up between the call and `then`) says nothing and is made again.
    bool ended = true;
    bool attachedLate = true;
    for (int round = 0; round < 5 && ended && attachedLate; ++round) {
        order.clear();
        threads.clear();
        std::vector<boost::future<void>> ends;
        for (int i = 0; i < CALLS; ++i) {
            const auto& command = commands[i % commands.size()];
            ends.push_back(command.callAsync(*async).then(
                boost::launch::sync, [&, i](boost::future<std::string> answer) {
                    wrong += answer.get() == command.expected ? 0 : 1;
                    if (i % 30 == 0) {
                        wrong += command.callSync(*sync) == command.expected ? 0 : 1;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                    threads.insert(std::this_thread::get_id());
                }));
        }
        for (auto& end : ends) {
            ended = ended && end.wait_for(boost::chrono::seconds(30)) == boost::future_status::ready;
        }
        std::lock_guard<std::mutex> lock(mutex);
        attachedLate = threads.count(std::this_thread::get_id()) != 0;
    }
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(wrong.load(), 0);
    std::vector<int> expected(CALLS);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Makes `calls` echoed calls with at most `window` of them in flight; how many were answered
// as expected.
template <typename S>
int answeredWithinWindow(int calls, std::size_t window) {
    zpb_commands::Loopback<S> service(std::make_shared<typename S::EchoServant>(), true);
    auto client = service.template client<typename S::Async>(patientReplyTime(5000));
    const auto command = S::commands().front();
    std::deque<boost::future<std::string>> inFlight;
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
        if (inFlight.size() == window) {
            answered += inFlight.front().get() == command.expected ? 1 : 0;
            inFlight.pop_front();
        }
        inFlight.push_back(command.callAsync(*client));
    }
    for (auto& future : inFlight) {
        answered += future.get() == command.expected ? 1 : 0;
    }
    return answered;
}

// More replies arrive together than the runtime hands over in one round: the rest must be
// read in the next rounds, not only when some later message comes (none will).
TYPED_TEST(CommandService, EveryCallOfABurstIsAnswered) {
    EXPECT_EQ(answeredWithinWindow<TypeParam>(500, 500), 500);
}

// Calls kept in flight for a while: requests and replies cross on every socket, whose sends
// take in the news of what came meanwhile. None may be left unread.
TYPED_TEST(CommandService, CallsKeptInFlightAreAllAnswered) {
    EXPECT_EQ(answeredWithinWindow<TypeParam>(30000, 100), 30000);
}

TYPED_TEST(CommandService, ClosingWhileOtherThreadsCallIsSafe) {
    using S = TypeParam;
    zpb_commands::Loopback<S> service(std::make_shared<typename S::LaterEchoServant>(), false);
    auto client = service.template client<typename S::Sync>(patientReplyTime(5000));
    std::atomic<bool> refused{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 4; ++t) {
        callers.emplace_back([&, command = S::commands(t).front()] {
            while (true) {
                try {
                    command.callSync(*client);
                } catch (const dov::kiv::IllegalStateException& e) {
                    if (std::string(e.what()) != "ClientAsync closed") {
                        ++unexpected;
                    }
                    refused = true;
                    return;
                } catch (const dov::kiv::KivException& e) {
                    if (std::string(e.what()) != "Client disconnected") {
                        ++unexpected;
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->close();
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
