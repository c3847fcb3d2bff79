/*
 * Checks how zpb URIs are judged and turned into ZeroMQ endpoints. checkZpbUri accepts a URI by
 * returning and refuses it with a KivException, so the table-driven tests look only at whether it
 * throws and, for ports, at whether the message names the URI. The remaining tests cover the
 * endpoint text and the helpers that tell the two profiles apart.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/UriHelper.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>

#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

using namespace dov::kiv;
using namespace dov::kiv::zpb::detail;

// Only leading zeros go: 05555 becomes 5555 and 000080 becomes 80, while 10 keeps its zero. The
// path is dropped and an IPv6 host keeps its brackets.
TEST(ZpbEndpoint, NamesThePortInDecimalWithoutLeadingZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"zpb.ps://127.0.0.1:5555/topic", "tcp://127.0.0.1:5555"},
        {"zpb.ps://127.0.0.1:05555/topic", "tcp://127.0.0.1:5555"},
        {"zpb.rr://localhost:000080/VornCmds", "tcp://localhost:80"},
        {"zpb.rr://[::1]:0080/VornCmds", "tcp://[::1]:80"},
        {"zpb.ps://host:10/t", "tcp://host:10"},
    };
    for (const auto& [uri, endpoint] : cases) {
        EXPECT_EQ(zpbEndpoint(network::uri(uri)), endpoint) << uri;
    }
}

struct UriCase {
    const char* uri;
    // Decides whether a query is refused: the last two cases of the table differ only in this
    // flag, and "?x=1" passes without it.
    bool strict;
    // The profile asked for, which the scheme has to match: zpb.ps when true, zpb.rr when false.
    bool pubSub;
    bool accepted;
};

// Lets gtest print a failing case readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const UriCase& c) {
    return out << c.uri << (c.strict ? " strict" : "") << (c.pubSub ? " pubsub" : " reqrep");
}

class CheckZpbUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(CheckZpbUriTest, AcceptsOnlyZpbUrisOfTheProfile) {
    const auto& c = GetParam();
    if (c.accepted) {
        EXPECT_NO_THROW(checkZpbUri(c.uri, c.strict, c.pubSub));
    } else {
        EXPECT_THROW(checkZpbUri(c.uri, c.strict, c.pubSub), KivException);
    }
}

INSTANTIATE_TEST_SUITE_P(Uris, CheckZpbUriTest,
                         ::testing::Values(UriCase{"zpb.ps://127.0.0.1:5555/topic", true, true, true},
                                           UriCase{"zpb.rr://localhost:6000/VornCmds", true, false, true},
                                           UriCase{"zpb.rr://127.0.0.1:5555/topic", true, true, false},
                                           UriCase{"zpb.ps://127.0.0.1:5555/topic", true, false, false},
                                           UriCase{"zpb.ps://127.0.0.1/topic", false, true, false},
                                           UriCase{"zpb.ps://127.0.0.1:5555", false, true, false},
                                           UriCase{"zpb.ps://127.0.0.1:5555/", false, true, false},
                                           UriCase{"dds://127.0.0.1:5555/topic", false, true, false},
                                           UriCase{"not a uri", false, true, false},
                                           UriCase{"zpb.ps://127.0.0.1:5555/topic?x=1", true, true, false},
                                           UriCase{"zpb.ps://127.0.0.1:5555/topic?x=1", false, true, true}));

// The port as written in the URI, and whether it names one.
struct PortCase {
    // Text rather than a number, so that a case can hold leading zeros, a sign, letters or nothing
    // at all.
    const char* port;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const PortCase& c) { return out << "port '" << c.port << "'"; }

class ZpbUriPortTest : public ::testing::TestWithParam<PortCase> {};

// Each port is tried in four ways, with both profiles and both strict settings, and the verdict
// must be the same in all of them.
TEST_P(ZpbUriPortTest, TakesOnlyAPortFromOneTo65535AndNamesTheUriOfAnyOther) {
    const auto& c = GetParam();
    for (const bool pubSub : {true, false}) {
        const std::string uri =
            std::string(pubSub ? "zpb.ps" : "zpb.rr") + "://127.0.0.1:" + c.port + (pubSub ? "/topic" : "/VornCmds");
        for (const bool strict : {true, false}) {
            if (c.accepted) {
                EXPECT_NO_THROW(checkZpbUri(uri, strict, pubSub)) << uri;
                continue;
            }
            try {
                checkZpbUri(uri, strict, pubSub);
                // Does not end the test, so the remaining combinations are still tried.
                ADD_FAILURE() << uri << " accepted";
            } catch (const KivException& e) {
                EXPECT_NE(std::string(e.what()).find(uri), std::string::npos) << e.what();
            }
        }
    }
}

// The long numbers guard against wrapping: 18446744073709551617 is 2^64 + 1 and would become the
// valid port 1 in 64 bits, as 65536 would become 0 in 16. 065535 has six characters but is still
// 65535, so length alone cannot decide.
INSTANTIATE_TEST_SUITE_P(Ports, ZpbUriPortTest,
                         ::testing::Values(PortCase{"0", false}, PortCase{"1", true}, PortCase{"65535", true},
                                           PortCase{"065535", true}, PortCase{"65536", false},
                                           PortCase{"99999", false}, PortCase{"-1", false}, PortCase{"abc", false},
                                           PortCase{"", false}, PortCase{"99999999999999999999", false},
                                           PortCase{"18446744073709551617", false}));

TEST(UriHelper, TellsThePublishSubscribeProfile) {
    EXPECT_TRUE(zpb::UriHelper::isPubSubUri("zpb.ps://h:1/t"));
    EXPECT_FALSE(zpb::UriHelper::isPubSubUri("zpb.rr://h:1/t"));
    // Text that is no zpb URI gets a plain false, not an exception.
    EXPECT_FALSE(zpb::UriHelper::isPubSubUri("::"));
    EXPECT_TRUE(zpb::UriHelper::isReqRepUri("zpb.rr://h:1/t"));
}
