// PelkCmds end to end over TCP loopback, beyond what the suite over every command service
// covers: an empty structure argument.

#include <Loopback.hpp>
#include <PelkifZpbCommandCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using zpb_commands::patientReplyTime;
using EchoServant = zpb_commands::CommandCase<pelkif::PelkCmds>::EchoServant;
using Loopback = zpb_commands::Loopback<zpb_commands::CommandCase<pelkif::PelkCmds>>;

TEST(PelkCmdsEndToEnd, NullStructureArgumentIsRefusedBeforeSending) {
    Loopback service(std::make_shared<EchoServant>(), true);
    auto client = service.client<pelkif::PelkCmdsAsync>(patientReplyTime(5000));
    try {
        client->SetCRef(nullptr);
        FAIL() << "no exception";
    } catch (const dov::kiv::DataEntityNullException& e) {
        EXPECT_STREQ(e.what(), "Parameter ref is NULL");
    }
    EXPECT_EQ(client->GetCRef().get(), "GetCRef()");
}

} // namespace
