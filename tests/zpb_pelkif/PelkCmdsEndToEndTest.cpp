// PelkCmds end to end over TCP loopback: both client forms against both servant forms, and the
// transfer of the interface exception with its description and code.

#include <Loopback.hpp>
#include <PelkifZpbCommandCases.hpp>

#include <pelkif/zpb/PelkExceptionImpl.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

using EchoServant = zpb_commands::CommandCase<pelkif::PelkCmds>::EchoServant;
using LaterEchoServant = zpb_commands::CommandCase<pelkif::PelkCmds>::LaterEchoServant;
using Loopback = zpb_commands::Loopback<zpb_commands::CommandCase<pelkif::PelkCmds>>;

dov::kiv::Kiv::RrQosList replyTime(int ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

// An asynchronous servant whose every command fails its future with one PelkException.
class FailingServant : public LaterEchoServant {
public:
    boost::future<std::string> GetConfig() override {
        return failLater(pelkif::PelkException("no config", -3));
    }
};

void expectPelkException(const std::function<std::string()>& call, const std::string& desc, int32_t code) {
    try {
        call();
        FAIL() << "no exception";
    } catch (const pelkif::PelkException& e) {
        EXPECT_EQ(e.getDesc(), desc);
        EXPECT_EQ(e.getCode(), code);
        EXPECT_STREQ(e.what(), "::pelkif::PelkException");
    }
}

TEST(PelkCmdsEndToEnd, InterfaceExceptionOfAnAsyncServantKeepsDescriptionAndCode) {
    Loopback service(std::make_shared<FailingServant>(), false);
    auto client = service.client<pelkif::PelkCmdsSync>(replyTime(5000));
    expectPelkException([&] { return client->GetConfig(); }, "no config", -3);
}

TEST(PelkCmdsEndToEnd, InterfaceExceptionOfASyncServantKeepsDescriptionAndCode) {
    Loopback service(std::make_shared<EchoServant>([](const std::string&, const std::string&) -> std::string {
                         throw pelkif::PelkException("probe busy", 12);
                     }),
                     true);
    auto client = service.client<pelkif::PelkCmdsAsync>(replyTime(5000));
    auto reply = client->StartGuiding(2);
    expectPelkException([&] { return reply.get(); }, "probe busy", 12);
}

// A synchronous servant that rethrows an interface exception it received as a client: what it
// rethrows is the zpb form the client built, whose values live in its message, not in the
// plain exception's record. (The servant runs on the runtime's server thread, so it passes on
// a failure received earlier rather than waiting for another service there.)
TEST(PelkCmdsEndToEnd, RethrownInterfaceExceptionOfAClientKeepsDescriptionAndCode) {
    Loopback upstream(std::make_shared<FailingServant>(), false);
    std::exception_ptr received;
    try {
        upstream.client<pelkif::PelkCmdsSync>(replyTime(5000))->GetConfig();
    } catch (const pelkif::PelkException&) {
        received = std::current_exception();
    }
    ASSERT_TRUE(received);
    Loopback relay(std::make_shared<EchoServant>([received](const std::string&, const std::string&) -> std::string {
                       std::rethrow_exception(received);
                   }),
                   true);
    auto client = relay.client<pelkif::PelkCmdsSync>(replyTime(5000));
    expectPelkException([&] { return client->GetCOpt(); }, "no config", -3);
}

TEST(PelkCmdsEndToEnd, ServantFailureOtherThanTheInterfaceExceptionIsUnhandledRemote) {
    Loopback service(std::make_shared<EchoServant>([](const std::string&, const std::string&) -> std::string {
                         throw dov::kiv::TimeoutException("timeout");
                     }),
                     true);
    auto client = service.client<pelkif::PelkCmdsSync>(replyTime(5000));
    try {
        client->Handover();
        FAIL() << "no exception";
    } catch (const dov::kiv::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:timeout");
    }
}

TEST(PelkCmdsEndToEnd, NullStructureArgumentIsRefusedBeforeSending) {
    Loopback service(std::make_shared<EchoServant>(), true);
    auto client = service.client<pelkif::PelkCmdsAsync>(replyTime(5000));
    try {
        client->SetCRef(nullptr);
        FAIL() << "no exception";
    } catch (const dov::kiv::DataEntityNullException& e) {
        EXPECT_STREQ(e.what(), "Parameter ref is NULL");
    }
    EXPECT_EQ(client->GetCRef().get(), "GetCRef()");
}

// An asynchronous servant whose GetCRef misbehaves as given.
class MisbehavingServant : public LaterEchoServant {
public:
    explicit MisbehavingServant(std::function<boost::future<std::string>()> getCRef) : m_getCRef(std::move(getCRef)) {}
    boost::future<std::string> GetCRef() override { return m_getCRef(); }

private:
    std::function<boost::future<std::string>()> m_getCRef;
};

struct Misbehaviour {
    const char* name;
    std::function<boost::future<std::string>()> getCRef;
};

void PrintTo(const Misbehaviour& value, std::ostream* os) { *os << value.name; }

class Misbehaviours : public testing::TestWithParam<Misbehaviour> {};

// The caller hears of the failure at once rather than waiting out its reply time, and the
// service goes on serving.
TEST_P(Misbehaviours, AreAnsweredAndLeaveTheServiceServing) {
    Loopback service(std::make_shared<MisbehavingServant>(GetParam().getCRef), false);
    auto client = service.client<pelkif::PelkCmdsSync>(replyTime(5000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->GetCRef(), dov::kiv::UnhandledRemoteException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(client->GetConfig(), "GetConfig()");
}

INSTANTIATE_TEST_SUITE_P(
    AsyncServants, Misbehaviours,
    testing::Values(Misbehaviour{"ThrowsInsteadOfFailingItsFuture",
                                 []() -> boost::future<std::string> { throw std::runtime_error("thrown at once"); }},
                    Misbehaviour{"AbandonsItsPromise",
                                 [] {
                                     boost::promise<std::string> abandoned;
                                     return abandoned.get_future();
                                 }}),
    [](const testing::TestParamInfo<Misbehaviour>& info) { return std::string(info.param.name); });

struct Registration {
    const char* name;
    bool synchronous;
    bool syncServant;
    std::string expected;
};

void PrintTo(const Registration& value, std::ostream* os) { *os << value.name; }

class Registrations : public testing::TestWithParam<Registration> {};

TEST_P(Registrations, RefuseAServantOfTheOtherForm) {
    std::shared_ptr<dov::kiv::rr::RrEntity> servant;
    if (GetParam().syncServant) {
        servant = std::make_shared<EchoServant>();
    } else {
        servant = std::make_shared<LaterEchoServant>();
    }
    try {
        Loopback service(servant, GetParam().synchronous);
        FAIL() << "registered";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Registrations,
    testing::Values(Registration{"SyncServantAsAsync", false, true,
                                 "Invalid service implementation. Should be: ::pelkif::AsyncPelkCmds"},
                    Registration{"AsyncServantAsSync", true, false,
                                 "Invalid service implementation. Should be: ::pelkif::PelkCmds"}),
    [](const testing::TestParamInfo<Registration>& info) { return std::string(info.param.name); });

} // namespace
