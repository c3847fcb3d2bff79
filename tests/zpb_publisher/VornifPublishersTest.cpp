/*
 * Exercises publishers of the vornif topic structures from the factory down to the socket. A table
 * of topics feeds one parameterised test, whose entry carries a pointer to the template instance
 * for its type, so differently typed checks share one parameter type. Each check fills a sample,
 * serializes it itself, publishes it until a plain subscriber has heard it, and compares frames,
 * header and parsed values. A separate test covers samples with unset members, which must be
 * refused with their names listed.
 */
#include "WireSubscriber.hpp"

#include <VornifZpbEntityCases.hpp>

#include <kiv/zpb/detail/ps/ZpbDataEntity.hpp>

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <vornif/vornif.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace zpbpublishertest {
namespace {

// One row of the topic table. The type hash is written out as a literal rather than asked of the
// binding, so a changed hash shows up as a failure.
struct TopicCase {
    std::string name;
    uint32_t typeHash;
    int port;
    // The sample type is erased into this pointer, so it must be the instance of publishAndCheck
    // for the type that the name and hash belong to.
    void (*publishAndCheck)(const TopicCase&);
};

// googletest finds this overload by the argument's namespace and uses it to print a failing
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const TopicCase& topic, std::ostream* out) { *out << topic.name; }

// Publishes a sample of T with every member set through QemFactory and the runtime and checks
// what a plain subscriber of the topic receives: the sample's bytes, which parse back into
// its values.
template <typename T>
void publishAndCheck(const TopicCase& topic) {
    // The topic path comes from the type's traits name, and the same string later yields the
    // expected topic hash, so URI and hash cannot drift apart.
    const std::string path = std::string("/vornif/") + dov::kiv::KivTypeTraits<T, true>::name;
    const std::string authority = "127.0.0.1:" + std::to_string(topic.port);

    auto publisher = dov::kiv::QemFactory().getPublisher<T>("zpb.ps://" + authority + path, {}, {});
    ASSERT_NE(publisher, nullptr);
    const std::shared_ptr<T> sample = publisher->createDataEntity();
    // The port doubles as the seed of the fill, which gives each topic of the table a different
    // one, for instance 42401 for the first row.
    zpb_entities::EntityCase<T>::fill(*sample, static_cast<unsigned>(topic.port));
    // Serializing needs the binding's own interface, which the factory's return type does not
    // offer. The cast also proves that the factory chose the zpb binding.
    const auto* entity = dynamic_cast<const dov::kiv::zpb::detail::ps::ZpbDataEntity<T>*>(sample.get());
    ASSERT_NE(entity, nullptr) << "not an entity of the zpb binding";
    // Reference bytes taken directly from the entity; the third frame has to equal them exactly.
    std::string bytes;
    ASSERT_TRUE(entity->toByteArray(bytes));

    const uint32_t topicHash = dov::kiv::util::topicNameHash(path);
    const auto frames = publishUntilReceived<T>(*publisher, *sample, 99.0, "tcp://" + authority,
                                                dov::kiv::zpb::detail::createFrame0(topicHash));
    ASSERT_EQ(frames.size(), 3u);
    dov::kiv::zpb::rr::ZpbHeader header;
    // Partial parsing accepts a header whose required fields are missing, so the checks below
    // judge the fields one by one.
    ASSERT_TRUE(header.ParsePartialFromString(frames[1]));
    EXPECT_EQ(header.type_hash(), topic.typeHash);
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.source_timestamp(), 99.0);
    EXPECT_EQ(frames[2], bytes);
    // Parsing goes into a fresh entity, so a value that matches afterwards must have come out of
    // the received bytes and not from the filled sample.
    const std::shared_ptr<T> received = publisher->createDataEntity();
    ASSERT_TRUE(dynamic_cast<dov::kiv::zpb::detail::ps::ZpbDataEntity<T>&>(*received).fromByteArray(frames[2]));
    zpb_entities::EntityCase<T>::expectSame(*received, *sample);

    // The closed publisher must throw at once instead of using up the 100 ms as a timeout, which
    // would not be an IllegalStateException.
    publisher->close();
    EXPECT_THROW(publisher->publish(*sample, std::chrono::milliseconds(100)), dov::kiv::IllegalStateException);
}

class VornifPublisherTest : public ::testing::TestWithParam<TopicCase> {};

// The body only forwards: the parameter hands itself to its own function pointer, which knows the
// type.
TEST_P(VornifPublisherTest, PublishesThroughTheRuntimeUnderItsTypeHash) {
    GetParam().publishAndCheck(GetParam());
}

// Every row has its own port, so no two cases meet on an endpoint. The row's name becomes the
// test's name and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Topics, VornifPublisherTest,
    ::testing::Values(
        TopicCase{"StartGuidingArgs", 0x99bc84e1, 42401, &publishAndCheck<vornif::StartGuidingArgs>},
        TopicCase{"BlockArgs", 0xe580d83b, 42402, &publishAndCheck<vornif::BlockArgs>},
        TopicCase{"ApplyParamsArgs", 0x09f468bf, 42403, &publishAndCheck<vornif::ApplyParamsArgs>},
        TopicCase{"InjectDisturbanceArgs", 0x2524c445, 42404, &publishAndCheck<vornif::InjectDisturbanceArgs>},
        TopicCase{"RecordTelemArgs", 0xf67146be, 42405, &publishAndCheck<vornif::RecordTelemArgs>},
        TopicCase{"TelFunction", 0x2dce229f, 42406, &publishAndCheck<vornif::TelFunction>},
        TopicCase{"AOFunction", 0x03472809, 42407, &publishAndCheck<vornif::AOFunction>},
        TopicCase{"VornStatusTel", 0xaae82b8e, 42408, &publishAndCheck<vornif::VornStatusTel>},
        TopicCase{"VornPerformanceTel", 0x72f34863, 42409, &publishAndCheck<vornif::VornPerformanceTel>},
        TopicCase{"VornPerformanceControl", 0x12eef4e3, 42410, &publishAndCheck<vornif::VornPerformanceControl>},
        TopicCase{"NetworkStreamStats", 0x3b0b0d0e, 42411, &publishAndCheck<vornif::NetworkStreamStats>},
        TopicCase{"VornNetworkPerformanceTel", 0xe1bbfa84, 42412,
                  &publishAndCheck<vornif::VornNetworkPerformanceTel>}),
    [](const ::testing::TestParamInfo<TopicCase>& info) { return info.param.name; });

// A sample with members never set would go out without them and be dropped by every
// subscriber; publish refuses it instead, naming what is missing, also inside nested members.
TEST(VornifPublisher, RefusesAnIncompleteSampleNamingTheMembersNotSet) {
    const std::string uri = "zpb.ps://127.0.0.1:42413/vornif/incomplete";
    dov::kiv::testing::LogCapture log("qem.kiv.zpb.publisher");

    auto telemetry = dov::kiv::QemFactory().getPublisher<vornif::TelFunction>(uri, {}, {});
    // Only the name gets set, so the message must list the other five members and leave the name
    // out.
    const auto unset = telemetry->createDataEntity();
    unset->setName("without status and message time");
    try {
        telemetry->publish(*unset, std::chrono::milliseconds(100));
        // FAIL records the failure and returns from the test; it is reached only when publish did
        // not throw.
        FAIL() << "an incomplete sample was published";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Data entity vornif::TelFunction is incomplete, members not set: "
                                         "active, enabled, status, message, message_time");
    }
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "members not set: active, enabled"));
    telemetry->close();

    auto status = dov::kiv::QemFactory().getPublisher<vornif::VornStatusTel>(
        "zpb.ps://127.0.0.1:42414/vornif/incomplete", {}, {});
    const std::shared_ptr<vornif::VornStatusTel> sample = status->createDataEntity();
    sample->setQuality(true);
    sample->setSim(false);
    sample->setStatus("OK");
    // Three nested members are filled completely, so none of their names may turn up in the
    // message.
    zpb_entities::EntityCase<vornif::TelFunction>::fill(*sample->getTel_guiding(), 3);
    zpb_entities::EntityCase<vornif::TelFunction>::fill(*sample->getM1_offload(), 4);
    zpb_entities::EntityCase<vornif::AOFunction>::fill(*sample->getAo(), 5);
    // The nested member is changed in place through its getter. With just its name set, it
    // contributes five entries, each prefixed with the path, as in gp_centering.active.
    sample->getGp_centering()->setName("gp2");
    try {
        status->publish(*sample, std::chrono::milliseconds(100));
        FAIL() << "a sample with an incomplete nested member was published";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Data entity vornif::VornStatusTel is incomplete, members not set: gp_centering.active, "
                  "gp_centering.enabled, gp_centering.status, gp_centering.message, gp_centering.message_time");
    }
    status->close();
}

} // namespace
} // namespace zpbpublishertest
