// VornCmds end to end over TCP loopback, beyond what the suite over every command service
// covers: a servant that throws the zpb form of the interface exception it built itself, and
// a servant that is itself a client of another service.

#include <Loopback.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/zpb/VornExceptionImpl.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using zpb_commands::patientReplyTime;
using EchoServant = zpb_commands::CommandCase<vornif::VornCmds>::EchoServant;
using Loopback = zpb_commands::Loopback<zpb_commands::CommandCase<vornif::VornCmds>>;

TEST(VornCmdsEndToEnd, ZpbFormOfTheInterfaceExceptionReachesTheCallerWithItsDescription) {
    Loopback service(std::make_shared<EchoServant>([](const std::string&, const std::string&) -> std::string {
                         generated::zpb::vornif::VornException message;
                         message.set_desc("relayed description");
                         throw vornif::zpb::VornExceptionImpl(message);
                     }),
                     true);
    auto client = service.client<vornif::VornCmdsSync>(patientReplyTime(5000));
    try {
        client->GetCOpt();
        FAIL() << "no exception";
    } catch (const vornif::VornException& e) {
        EXPECT_EQ(e.getDesc(), "relayed description");
    }
}

// The servant runs on the thread that serves its server's requests; the reply to its own call
// is read by the runtime meanwhile, so the call is answered rather than left to its time-out.
TEST(VornCmdsEndToEnd, ServantMayWaitForTheReplyOfAnotherService) {
    // The other service lives in a runtime of its own, as it would in another process.
    auto otherRuntime = dov::kiv::zpb::detail::ZpbKiv::create();
    const std::string otherUri = "zpb.rr://127.0.0.1:" + std::to_string(zpb_commands::nextPort());
    auto otherServer = otherRuntime->createServer(otherUri, {});
    otherServer->registerService("VornCmds", std::make_shared<EchoServant>([](const std::string&, const std::string&) {
                                     return std::string("from the other service");
                                 }),
                                 "vornif", "vornif_VornCmds");
    std::shared_ptr<vornif::VornCmdsSync> other =
        dov::kiv::QemFactory().getClient<vornif::VornCmdsSync>(otherUri + "/VornCmds", patientReplyTime(3000), {});
    Loopback service(std::make_shared<EchoServant>([other](const std::string&, const std::string&) {
                         return "relayed " + other->Ping();
                     }),
                     true);
    auto client = service.client<vornif::VornCmdsSync>(patientReplyTime(5000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Ping(), "relayed from the other service");
    // Within the other client's reply time, both scaled alike where the build runs slower.
    EXPECT_LT(std::chrono::steady_clock::now() - start, vorn_test::patient(std::chrono::seconds(2)));
}

struct ReplyTimeCase {
    const char* name;
    long long milliseconds;
    bool waits;
};

void PrintTo(const ReplyTimeCase& value, std::ostream* os) { *os << value.name; }

class ReplyTimeBound : public testing::TestWithParam<ReplyTimeCase> {};

// A reply time too long for the clock waits for the reply however late it comes, past the
// sweeps for overdue calls; none at all (zero or negative) fails the call at once.
TEST_P(ReplyTimeBound, TooLongForTheClockWaitsForTheReplyAndNoneFailsAtOnce) {
    Loopback service(std::make_shared<EchoServant>([](const std::string&, const std::string&) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                         return std::string("late");
                     }),
                     true);
    auto client = service.client<vornif::VornCmdsSync>(zpb_commands::replyTime(GetParam().milliseconds));
    const auto start = std::chrono::steady_clock::now();
    if (GetParam().waits) {
        EXPECT_EQ(client->Ping(), "late");
        return;
    }
    EXPECT_THROW(client->Ping(), dov::kiv::TimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, vorn_test::patient(std::chrono::milliseconds(1000)));
}

INSTANTIATE_TEST_SUITE_P(Bounds, ReplyTimeBound,
                         testing::Values(ReplyTimeCase{"Largest", INT64_MAX, true},
                                         // datetime.timedelta.max from Python
                                         ReplyTimeCase{"LargestOfPython", 86399999999999999LL, true},
                                         ReplyTimeCase{"Century", 3153600000000LL, true},
                                         ReplyTimeCase{"Zero", 0, false},
                                         ReplyTimeCase{"Negative", -1, false},
                                         ReplyTimeCase{"Smallest", INT64_MIN, false}),
                         [](const testing::TestParamInfo<ReplyTimeCase>& info) { return std::string(info.param.name); });

} // namespace
