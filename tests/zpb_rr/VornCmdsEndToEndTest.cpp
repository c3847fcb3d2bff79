// VornCmds end to end over TCP loopback: both client forms against both servant forms, the
// transfer of failures, and calls from many threads.

#include <Loopback.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/zpb/VornExceptionImpl.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using EchoServant = zpb_commands::CommandCase<vornif::VornCmds>::EchoServant;
using LaterEchoServant = zpb_commands::CommandCase<vornif::VornCmds>::LaterEchoServant;
using Loopback = zpb_commands::Loopback<zpb_commands::CommandCase<vornif::VornCmds>>;

dov::kiv::Kiv::RrQosList replyTime(int ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

TEST(VornCmdsEndToEnd, InterfaceExceptionReachesTheCallerWithItsDescription) {
    Loopback service(std::make_shared<EchoServant>([](const std::string&, const std::string&) -> std::string {
                         throw vornif::VornException("no guide star");
                     }),
                     true);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(5000));
    try {
        client->Ping();
        FAIL() << "no exception";
    } catch (const vornif::VornException& e) {
        EXPECT_EQ(e.getDesc(), "no guide star");
        EXPECT_STREQ(e.what(), "::vornif::VornException");
    }
}

// What a synchronous servant throws, and what the caller sees.
struct ServantFailure {
    const char* name;
    std::function<void()> raise;
    std::string expectedText;  // what() of an UnhandledRemoteException, or getDesc() of a VornException
    bool interfaceException;
};

void PrintTo(const ServantFailure& value, std::ostream* os) { *os << value.name; }

class ServantFailures : public testing::TestWithParam<ServantFailure> {};

TEST_P(ServantFailures, ReachTheCallerAsTheirKindAndText) {
    const auto raise = GetParam().raise;
    Loopback service(std::make_shared<EchoServant>([raise](const std::string&, const std::string&) -> std::string {
                         raise();
                         return "unreachable";
                     }),
                     true);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(5000));
    if (GetParam().interfaceException) {
        try {
            client->GetCOpt();
            FAIL() << "no exception";
        } catch (const vornif::VornException& e) {
            EXPECT_EQ(e.getDesc(), GetParam().expectedText);
        }
    } else {
        try {
            client->GetCOpt();
            FAIL() << "no exception";
        } catch (const dov::kiv::UnhandledRemoteException& e) {
            EXPECT_EQ(std::string(e.what()), GetParam().expectedText);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServantFailures,
    testing::Values(
        ServantFailure{"StandardException", [] { throw std::runtime_error("boom"); }, "Code:7 Message:boom", false},
        ServantFailure{"MiddlewareException", [] { throw dov::kiv::TimeoutException("timeout"); },
                       "Code:7 Message:timeout", false},
        ServantFailure{"NotAnException", [] { throw 42; }, "Code:7 Message:Unknown", false},
        ServantFailure{"ZpbFormOfInterfaceException",
                       [] {
                           generated::zpb::vornif::VornException message;
                           message.set_desc("relayed description");
                           throw vornif::zpb::VornExceptionImpl(message);
                       },
                       "relayed description", true}),
    [](const testing::TestParamInfo<ServantFailure>& info) { return std::string(info.param.name); });

// An asynchronous servant whose Ping misbehaves as given.
class MisbehavingServant : public LaterEchoServant {
public:
    explicit MisbehavingServant(std::function<boost::future<std::string>()> ping) : m_ping(std::move(ping)) {}
    boost::future<std::string> Ping() override { return m_ping(); }

private:
    std::function<boost::future<std::string>()> m_ping;
};

TEST(VornCmdsEndToEnd, ServantThatThrowsInsteadOfFailingItsFutureIsAnswered) {
    Loopback service(std::make_shared<MisbehavingServant>([]() -> boost::future<std::string> {
                         throw std::runtime_error("thrown at once");
                     }),
                     false);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(5000));
    try {
        client->Ping();
        FAIL() << "no exception";
    } catch (const dov::kiv::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:thrown at once");
    }
    EXPECT_EQ(client->GetCRef(), "GetCRef()");
}

TEST(VornCmdsEndToEnd, BrokenPromiseIsAnsweredInsteadOfLeftToTheTimeout) {
    Loopback service(std::make_shared<MisbehavingServant>([] {
                         boost::promise<std::string> abandoned;
                         return abandoned.get_future();
                     }),
                     false);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(5000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->Ping(), dov::kiv::UnhandledRemoteException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(VornCmdsEndToEnd, ManyThreadsEachGetTheirOwnAnswer) {
    Loopback service(std::make_shared<LaterEchoServant>(), false);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(10000));
    constexpr int threads = 8;
    constexpr int calls = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const std::string key = "key-" + std::to_string(t) + "-" + std::to_string(i);
                if (client->GetConfig(key) != "GetConfig(" + key + ")") {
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

// More replies arrive together than the runtime hands over in one round: the rest must be
// read in the next rounds, not only when some later message comes (none will).
TEST(VornCmdsEndToEnd, EveryCallOfABurstIsAnswered) {
    Loopback service(std::make_shared<EchoServant>(), true);
    auto client = service.client<vornif::VornCmdsAsync>(replyTime(5000));
    constexpr int calls = 500;
    std::vector<boost::future<std::string>> futures;
    for (int i = 0; i < calls; ++i) {
        futures.push_back(client->Ping());
    }
    int answered = 0;
    for (auto& future : futures) {
        if (future.get() == "Ping()") {
            ++answered;
        }
    }
    EXPECT_EQ(answered, calls);
}

TEST(VornCmdsEndToEnd, ClosingWhileOtherThreadsCallIsSafe) {
    Loopback service(std::make_shared<LaterEchoServant>(), false);
    auto client = service.client<vornif::VornCmdsSync>(replyTime(5000));
    std::atomic<bool> refused{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (true) {
                try {
                    client->Ping();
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
