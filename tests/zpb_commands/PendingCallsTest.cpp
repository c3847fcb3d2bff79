#include <kiv/zpb/src/PendingCalls.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Time.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using dov::kiv::KivException;
using dov::kiv::TimeoutException;
using dov::kiv::zpb::detail::rr::CallForm;
using dov::kiv::zpb::detail::rr::ClientLoop;
using Header = dov::kiv::zpb::rr::ZpbHeader;
using Calls = dov::kiv::zpb::detail::rr::PendingCalls;
using dov::kiv::zpb::detail::rr::ReplyDecoder;

namespace {

std::string decodeSequence(const Header& reply) { return std::to_string(reply.sequence()); }

std::unique_ptr<Header> replyWithSequence(int32_t sequence) {
    auto reply = std::make_unique<Header>();
    reply->set_sequence(sequence);
    return reply;
}

// A table whose loop is closed, so that the asynchronous calls end on the settling thread too.
struct Table {
    std::shared_ptr<ClientLoop> loop = [] {
        auto closed = std::make_shared<ClientLoop>();
        closed->close();
        return closed;
    }();
    Calls calls{loop, log4cplus::Logger::getInstance("test.pending")};

    boost::future<std::string> file(int32_t id, CallForm form, bool* othersAwaited = nullptr) {
        boost::promise<std::string> promise;
        auto future = promise.get_future();
        bool others = false;
        EXPECT_TRUE(calls.file(id, std::move(promise), ReplyDecoder(&decodeSequence), form, others));
        if (othersAwaited != nullptr) {
            *othersAwaited = others;
        }
        return future;
    }
};

template <typename Exception>
std::string failureOf(boost::future<std::string>& future) {
    EXPECT_TRUE(future.is_ready());
    try {
        future.get();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(PendingCalls, SettlesTheFiledCallsAndDropsRepliesOfOthers) {
    Table table;
    bool othersAwaited = true;
    auto sync = table.file(1, CallForm::Synchronous, &othersAwaited);
    EXPECT_FALSE(othersAwaited);
    auto async = table.file(2, CallForm::Asynchronous, &othersAwaited);
    EXPECT_TRUE(othersAwaited);

    std::vector<Calls::Arrival> arrived;
    arrived.push_back({3, replyWithSequence(3), nullptr});
    arrived.push_back({1, replyWithSequence(7), nullptr});
    arrived.push_back({2, nullptr, "Reply too large"});
    table.calls.settle(arrived);

    EXPECT_TRUE(arrived.empty());
    ASSERT_TRUE(sync.is_ready());
    EXPECT_EQ(sync.get(), "7");
    EXPECT_EQ(failureOf<KivException>(async), "Reply too large");
}

TEST(PendingCalls, RefusesEveryCallOnceClosedAndFailsThoseFiled) {
    Table table;
    auto filed = table.file(1, CallForm::Asynchronous);
    bool refusingAlongside = false;
    table.calls.cancelAll(true, [&](bool refusing) { refusingAlongside = refusing; });
    EXPECT_TRUE(refusingAlongside);
    EXPECT_EQ(failureOf<KivException>(filed), "Client disconnected");

    boost::promise<std::string> late;
    bool others = false;
    EXPECT_FALSE(table.calls.file(2, std::move(late), ReplyDecoder(&decodeSequence), CallForm::Asynchronous, others));
    EXPECT_TRUE(table.calls.withLock([](bool refusing) { return refusing; }));
}

TEST(PendingCalls, ADisconnectionFailsTheCallsAndTakesNewOnes) {
    Table table;
    auto filed = table.file(1, CallForm::Synchronous);
    table.calls.cancelAll();
    EXPECT_EQ(failureOf<KivException>(filed), "Client disconnected");
    auto next = table.file(2, CallForm::Synchronous);
    EXPECT_FALSE(next.is_ready());
}

TEST(PendingCalls, SweepsOnlyTheCallsPastTheirTimeOut) {
    Table table;
    auto call = table.file(1, CallForm::Synchronous);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    table.calls.sweep(dov::kiv::util::UNBOUNDED_WAIT);
    EXPECT_FALSE(call.is_ready()) << "no time-out has no end";
    table.calls.sweep(std::chrono::milliseconds(60000));
    EXPECT_FALSE(call.is_ready());
    table.calls.sweep(std::chrono::milliseconds(1));
    EXPECT_EQ(failureOf<TimeoutException>(call), "timeout");
}

} // namespace
