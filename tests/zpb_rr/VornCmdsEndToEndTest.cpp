// VornCmds end to end over TCP loopback, beyond what the suite over every command service
// covers: a servant that throws the zpb form of the interface exception it built itself.

#include <Loopback.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/zpb/VornExceptionImpl.hpp>


#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

} // namespace
