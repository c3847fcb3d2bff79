/*
 * Checks which "dds.ps" URIs the runtime accepts and how they split into a domain number and a
 * topic name. Tables of good and bad URIs drive the same calls to checkUri(), topic() and
 * isPubSubUri(), and two further tests cover the length limit and URIs without a topic. The
 * boolean argument of checkUri() says whether a topic is required. Refusals are KivExceptions that
 * quote the URI.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/UriHelper.hpp>

#include <gtest/gtest.h>

#include <string>

using dov::kiv::KivException;
using dov::kiv::dds::UriHelper;

namespace {

// The name becomes the test's suffix, so it has to be unique and made of letters, digits or
// underscores.
struct GoodUri {
    const char* name;
    const char* uri;
    uint32_t domain;
    const char* topic;
};

class GoodDdsUri : public ::testing::TestWithParam<GoodUri> {};

TEST_P(GoodDdsUri, GivesDomainAndTopic) {
    const auto& c = GetParam();
    EXPECT_EQ(UriHelper::checkUri(c.uri, true), c.domain);
    EXPECT_TRUE(UriHelper::isPubSubUri(c.uri));
    EXPECT_EQ(UriHelper::topic(c.uri, true), c.topic);
    EXPECT_EQ(UriHelper::topic(c.uri, false), c.topic);
}

INSTANTIATE_TEST_SUITE_P(
    Uris, GoodDdsUri,
    ::testing::Values(GoodUri{"Plain", "dds.ps://0/VornStatusTel", 0, "VornStatusTel"},
                      GoodUri{"HighestDomain", "dds.ps://232/t", 232, "t"},
                      GoodUri{"NestedTopic", "dds.ps://7/vorn/status_tel-2.x", 7, "vorn/status_tel-2.x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUri {
    const char* name;
    const char* uri;
    bool pubSub; // what isPubSubUri says of it
};

class BadDdsUri : public ::testing::TestWithParam<BadUri> {};

TEST_P(BadDdsUri, IsRefusedNamingTheUri) {
    const auto& c = GetParam();
    try {
        UriHelper::checkUri(c.uri, true);
        ADD_FAILURE() << "accepted " << c.uri;
    } catch (const KivException& e) {
        EXPECT_NE(std::string(e.what()).find(c.uri), std::string::npos) << e.what();
    }
    EXPECT_THROW(UriHelper::topic(c.uri, true), KivException);
    EXPECT_EQ(UriHelper::isPubSubUri(c.uri), c.pubSub);
}

// 233 is the first number past the accepted range, whose top end 232 is among the good URIs. The
// escaped space is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Uris, BadDdsUri,
    ::testing::Values(BadUri{"ZpbScheme", "zpb.ps://127.0.0.1:5000/t", false},
                      BadUri{"OtherDdsScheme", "dds.rr://1/Service", false},
                      BadUri{"NotAUri", "no uri at all", false},
                      BadUri{"DomainTooHigh", "dds.ps://233/t", true},
                      BadUri{"DomainNotANumber", "dds.ps://localhost/t", true},
                      BadUri{"NegativeDomain", "dds.ps://-1/t", true},
                      BadUri{"Port", "dds.ps://1:7400/t", true},
                      BadUri{"UserInfo", "dds.ps://me@1/t", true},
                      BadUri{"NoDomain", "dds.ps:///t", true},
                      BadUri{"NoTopic", "dds.ps://1", true},
                      BadUri{"SlashOnly", "dds.ps://1/", true},
                      BadUri{"Query", "dds.ps://1/t?x=1", true},
                      BadUri{"Fragment", "dds.ps://1/t#f", true},
                      BadUri{"Space", "dds.ps://1/a%20b", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Fast DDS discovers a topic name of another participant only up to 251 characters, and cuts
// names to 255 inside one participant: two longer names that begin alike would meet.
TEST(DdsUri, TopicNamesLongerThanDiscoveryCarriesAreRefused) {
    // 5 characters plus 246 make exactly 251, the longest name accepted.
    const std::string longest = "vorn/" + std::string(246, 'a');
    EXPECT_EQ(UriHelper::topic("dds.ps://0/" + longest, true), longest);
    EXPECT_EQ(UriHelper::checkUri("dds.ps://0/" + longest, false), 0u);

    // 252 characters, just past the limit, and 256, which a cut to 255 would turn into a different
    // name.
    for (const std::string& name : {longest + "X", std::string(255, 'a') + "X"}) {
        const std::string uri = "dds.ps://0/" + name;
        try {
            UriHelper::checkUri(uri, true);
            ADD_FAILURE() << "accepted a topic name of " << name.size() << " characters";
        } catch (const KivException& e) {
            EXPECT_NE(std::string(e.what()).find(uri), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("at most 251 characters"), std::string::npos) << e.what();
        }
        // Not requiring a topic does not lift the limit for one that is given.
        EXPECT_THROW(UriHelper::checkUri(uri, false), KivException);
        EXPECT_THROW(UriHelper::topic(uri, true), KivException);
    }
}

// Without the topic requirement both a missing path and a bare slash pass, but the domain range
// still applies: 300 is refused.
TEST(DdsUri, ADomainAloneIsEnoughForAParticipant) {
    EXPECT_EQ(UriHelper::checkUri("dds.ps://12", false), 12u);
    EXPECT_EQ(UriHelper::checkUri("dds.ps://12/", false), 12u);
    EXPECT_THROW(UriHelper::checkUri("dds.ps://300", false), KivException);
}

} // namespace
