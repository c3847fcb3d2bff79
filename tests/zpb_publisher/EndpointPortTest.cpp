// A zpb URI whose port is not a number from 1 to 65535 makes no entity of any kind: it fails at
// once with a KivException naming the URI, where ZeroMQ would bind or connect the port's low 16
// bits (or, for port 0, any free port) and the entity would talk to no one it was meant to.

#include <Patience.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <vornif/vornif.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

namespace zpbpublishertest {
namespace {

// Makes the entity of the kind on "127.0.0.1:<port>".
struct EntityKind {
    const char* name;
    std::function<void(const std::string& authority)> make;
};

void PrintTo(const EntityKind& kind, std::ostream* os) { *os << kind.name; }

const EntityKind KINDS[] = {
    {"Publisher",
     [](const std::string& authority) {
         dov::kiv::QemFactory().getPublisher<vornif::TelFunction>("zpb.ps://" + authority + "/port/tel", {}, {});
     }},
    {"Subscriber",
     [](const std::string& authority) {
         dov::kiv::QemFactory().getSubscriber<vornif::TelFunction>("zpb.ps://" + authority + "/port/tel", {}, {});
     }},
    {"MrvSubscriber",
     [](const std::string& authority) {
         dov::kiv::QemFactory().getMrvSubscriber<vornif::TelFunction>("zpb.ps://" + authority + "/port/tel", {}, {});
     }},
    {"SyncClient",
     [](const std::string& authority) {
         dov::kiv::QemFactory().getClient<vornif::VornCmdsSync>("zpb.rr://" + authority + "/VornCmds", {}, {});
     }},
    {"AsyncClient",
     [](const std::string& authority) {
         dov::kiv::QemFactory().getClient<vornif::VornCmdsAsync>("zpb.rr://" + authority + "/VornCmds", {}, {});
     }},
    {"Server",
     [](const std::string& authority) { dov::kiv::QemFactory().getServer("zpb.rr://" + authority, {}); }},
};

const char* const OUT_OF_RANGE[] = {"0", "65536", "70000", "99999", "4294967297", "99999999999999999999"};

class EndpointPort : public ::testing::TestWithParam<std::tuple<EntityKind, const char*>> {};

TEST_P(EndpointPort, OutsideOneTo65535IsRefusedAtOnceNamingTheUri) {
    const auto& [kind, port] = GetParam();
    const std::string authority = std::string("127.0.0.1:") + port;
    const auto start = std::chrono::steady_clock::now();
    try {
        kind.make(authority);
        FAIL() << kind.name << " made on port " << port;
    } catch (const dov::kiv::KivException& e) {
        EXPECT_NE(std::string(e.what()).find("://" + authority), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("1 to 65535"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, vorn_test::patient(std::chrono::milliseconds(1000)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndpointPort,
                         ::testing::Combine(::testing::ValuesIn(KINDS), ::testing::ValuesIn(OUT_OF_RANGE)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "Port" + std::get<1>(info.param);
                         });

class EndpointLastPort : public ::testing::TestWithParam<EntityKind> {};

TEST_P(EndpointLastPort, IsTaken) {
    EXPECT_NO_THROW(GetParam().make("127.0.0.1:65535"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndpointLastPort, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

// Publishers of one process on one endpoint share its socket: a port written with leading zeros
// names the endpoint written without them, not a second bind of the same port.
TEST(EndpointPortSpelling, WithLeadingZerosIsTheSameEndpoint) {
    dov::kiv::QemFactory factory;
    auto zeros = factory.getPublisher<vornif::TelFunction>("zpb.ps://127.0.0.1:0027311/port/tel", {}, {});
    std::unique_ptr<dov::kiv::ps::Publisher<vornif::TelFunction>> plain;
    EXPECT_NO_THROW(plain = factory.getPublisher<vornif::TelFunction>("zpb.ps://127.0.0.1:27311/port/tel", {}, {}));
}

} // namespace
} // namespace zpbpublishertest
