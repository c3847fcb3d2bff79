// The data representation of the publishers' writers: the property that chooses it, over
// code QoS and profile QoS, the value a peer sees announced, and the payload the type support
// writes for it.
#include "PublisherTesting.hpp"

#include <ddsimpl/vornif/StartGuidingArgs.hpp>
#include <kiv/dds/detail/ps/DdsPublisher.hpp>
#include <kiv/dds/src/FamilyWriter.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/core/status/IncompatibleQosStatus.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace vorn::test::ddspub;
using namespace std::chrono_literals;
using dov::kiv::Kiv;
using dov::kiv::testing::TestDomain;
namespace ps = dov::kiv::dds::detail::ps;
namespace impl = generated::ddsimpl::vornif;
using Representations = std::vector<fdds::DataRepresentationId_t>;

// The topic publisher itself, with its writer in view.
class PublisherInView : public ps::DdsPublisherKind<vornif::StartGuidingArgs, impl::StartGuidingArgs> {
public:
    using DdsPublisherKind::DdsPublisherKind;
    // The QoS is returned by value: the copy is made before the pass from the gate is destroyed,
    // so the caller keeps no reference into the writer.
    fdds::DataWriterQos writerQos() {
        const auto pass = this->m_writer.impl().writes.gate.enter([] {});
        return pass.writer().get_qos();
    }
};

// Base of the suites below. GoogleTest builds a new fixture for each test, so each one gets its
// own TestDomain, and the publishers, being locals of the test bodies, are gone before it is
// destroyed.
class WriterRepresentationTest : public ::testing::Test {
protected:
    // Runs once per suite before its first fixture exists. Fast DDS accepts library settings only
    // while there are no participants, so this cannot move into a test body.
    static void SetUpTestSuite() { deliverThroughTheNetwork(); }

    // The QoS list is empty, so what a test sees in the writer comes from the properties, the
    // profile they name or the code's own QoS. Exceptions from the constructor pass through to the
    // caller, which the refusal tests rely on.
    std::unique_ptr<PublisherInView> make(const std::string& topic, const Kiv::Properties& properties) {
        return std::make_unique<PublisherInView>(domain.uri(topic), Kiv::PsQosList{}, properties,
                                                 domain.participant(properties), domain.kiv());
    }

    TestDomain domain;
};

// The library is the prefix of the profile names: "vornpub" with the writer kind gives
// "vornpub::writer".
const Kiv::Properties kProfiles{{"dds.qos.profile.file", VORN_DDS_PUBLISHER_PROFILES},
                                {"dds.qos.profile.library", "vornpub"}};

// Takes the properties by value, so adding the key never changes the shared kProfiles. A null
// pointer leaves the key absent, whereas an empty string sets it to an empty value, which is
// refused.
Kiv::Properties with(Kiv::Properties properties, const char* representation) {
    if (representation != nullptr) {
        properties["dds.dataRepresentation"] = representation;
    }
    return properties;
}

struct QosCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool profile;
    const char* property;  // null: absent
    // Compared as a whole list. It is empty when the property is absent: the writer then names no
    // representation, which DDS takes as XCDR1.
    Representations announced;
    friend void PrintTo(const QosCase& c, std::ostream* os) { *os << c.name; }
};

class WriterQosRepresentation : public WriterRepresentationTest, public ::testing::WithParamInterface<QosCase> {};

// Each case builds a publisher and reads the QoS back from its live writer. For profileXcdr2 the
// list must be exactly XCDR2 while the history, reliability and deadline still come from the
// profile, so setting the representation must not replace the rest.
TEST_P(WriterQosRepresentation, IsWhatThePropertyNamesOverCodeAndProfileQos) {
    const auto& c = GetParam();
    const auto publisher = make("representation/qos", with(c.profile ? kProfiles : Kiv::Properties{}, c.property));
    const auto qos = publisher->writerQos();
    EXPECT_EQ(qos.representation().m_value, c.announced);
    // The rest of the QoS is still the profile's or the code's.
    if (c.profile) {
        // These values differ from the code's QoS in the other branch, so a profile that was not
        // loaded would show here.
        EXPECT_EQ(qos.history().kind, fdds::KEEP_LAST_HISTORY_QOS);
        EXPECT_EQ(qos.history().depth, 7);
        EXPECT_EQ(qos.reliability().kind, fdds::BEST_EFFORT_RELIABILITY_QOS);
        EXPECT_EQ(qos.deadline().period, fdds::Duration_t(3, 0));
    } else {
        EXPECT_EQ(qos.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
        // DDS ignores the depth under KEEP_ALL; it is checked only as a second mark of the code's
        // QoS.
        EXPECT_EQ(qos.history().depth, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DdsPublisher, WriterQosRepresentation,
    ::testing::Values(QosCase{"codeWithout", false, nullptr, {}},
                      QosCase{"codeXcdr1", false, "XCDR1", {fdds::XCDR_DATA_REPRESENTATION}},
                      QosCase{"codeXcdr2", false, "XCDR2", {fdds::XCDR2_DATA_REPRESENTATION}},
                      QosCase{"profileWithout", true, nullptr, {}},
                      QosCase{"profileXcdr1", true, "XCDR1", {fdds::XCDR_DATA_REPRESENTATION}},
                      QosCase{"profileXcdr2", true, "XCDR2", {fdds::XCDR2_DATA_REPRESENTATION}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnknownCase {
    const char* name;
    bool profile;
    // Never null here, because the test builds the expected quoted text from it.
    const char* value;
    friend void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }
};

class UnknownRepresentation : public WriterRepresentationTest, public ::testing::WithParamInterface<UnknownCase> {};

// Making the publisher must throw, log the same text as an error and leave neither a topic nor
// anything else that would keep the participant from being deleted.
TEST_P(UnknownRepresentation, IsRefusedByNameAndLeavesNothingBehind) {
    const auto& c = GetParam();
    const auto properties = with(c.profile ? kProfiles : Kiv::Properties{}, c.value);
    // Taken before the attempt and held across it, so that it can still be searched for a leftover
    // topic after the failure.
    auto participant = domain.participant(properties);
    dov::kiv::testing::LogCapture log("qem.kiv.dds.publisher");
    // Stays in place if nothing is thrown, so the checks of the text fail and print it.
    std::string text = "no exception";
    try {
        make("representation/unknown", properties);
    } catch (const dov::kiv::KivException& e) {
        text = e.what();
    }
    // The quotes make odd values visible: the empty value must appear as '' and the trailing space
    // inside 'XCDR2 '.
    EXPECT_NE(text.find(std::string("'") + c.value + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("dds.dataRepresentation"), std::string::npos) << text;
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, text));
    EXPECT_EQ(participant->lookup_topicdescription("representation/unknown"), nullptr);
    // Fast DDS deletes a participant only when nothing is left in it.
    dov::kiv::testing::LogCapture internal("qem.kiv.dds.internal");
    // The capture has to exist before this release, since the deletion is logged during it.
    participant.reset();
    EXPECT_TRUE(internal.contains(log4cplus::DEBUG_LOG_LEVEL, "Deleted domain participant"));
}

// The names are matched exactly: another case, an added space or an empty value is an error and
// does not fall back to the default. The last case shows that a profile does not change this.
INSTANTIATE_TEST_SUITE_P(DdsPublisher, UnknownRepresentation,
                         ::testing::Values(UnknownCase{"otherVersion", false, "XCDR3"},
                                           UnknownCase{"lowerCase", false, "xcdr2"},
                                           UnknownCase{"empty", false, ""},
                                           UnknownCase{"trailingSpace", true, "XCDR2 "}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- on the wire

// The type support of the readers below, noting the encapsulation of every payload it reads:
// the representation identifier in its first two octets, most significant first.
class NotingPubSubType : public generated::dds_::vornif::StartGuidingArgsPubSubType {
public:
    // PlainReader creates its type support itself and gives the test no access to it, so the note
    // is shared by all instances. The initial -1 cannot be mistaken for a two-octet identifier.
    static std::atomic<int>& lastEncapsulation() {
        static std::atomic<int> value{-1};
        return value;
    }

    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
        // A payload too short for an identifier leaves the earlier note and is still handed to the
        // base class. Octets 0x00 and 0x09 are noted as 0x0009.
        if (payload.length >= 2) {
            lastEncapsulation() = (payload.data[0] << 8) | payload.data[1];
        }
        return StartGuidingArgsPubSubType::deserialize(payload, data);
    }
};

// Both identifiers are the little-endian ones, so the wire tests expect a writer that serializes
// in little-endian order.
constexpr int kCdrLe = 0x0001;
constexpr int kDelimitedCdr2Le = 0x0009;

// The reader must accept both representations: with the default QoS it would not match the XCDR2
// writers, and the test would time out without a payload to look at.
fdds::DataReaderQos readerOfBoth() {
    fdds::DataReaderQos qos = reliableReaderQos();
    qos.representation().m_value = {fdds::XCDR_DATA_REPRESENTATION, fdds::XCDR2_DATA_REPRESENTATION};
    return qos;
}

struct WireCase {
    const char* name;
    Kiv::Properties properties;  // over the runtime's defaults when `defaults`
    bool defaults;
    int encapsulation;
    friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class WrittenRepresentation : public WriterRepresentationTest, public ::testing::WithParamInterface<WireCase> {};

// Sends a sample through a real writer and reader, then compares the noted identifier with the
// expected one. The two fields are checked too, so the payload must also decode correctly in that
// representation.
TEST_P(WrittenRepresentation, IsTheOneTheWriterAnnounces) {
    const auto& c = GetParam();
    // Merging lays the case's properties over the runtime's defaults, which shows that those
    // defaults neither change the representation nor hide the property.
    const auto properties = c.defaults ? dov::kiv::QemFactory::merge(*domain.kiv(), c.properties) : c.properties;
    const auto publisher = make("representation/wire", properties);
    PlainReader<NotingPubSubType> reader(domain.id(), "representation/wire", readerOfBoth());
    // The note outlives a test case, so it is cleared before anything is published; otherwise an
    // identifier from the previous case could pass.
    NotingPubSubType::lastEncapsulation() = -1;
    impl::StartGuidingArgs value;
    value.setCamera(vorntypes::IMG_PDS);
    value.setForce(true);
    const auto got = publishUntilRead([&] { publisher->publish(value, 0ms); }, reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.camera, generated::dds_::vorntypes::Camera::IMG_PDS);
    EXPECT_TRUE(got->first.force);
    // Several samples may have been published before one was read, but they come from one writer,
    // so the last note stands for them all.
    EXPECT_EQ(NotingPubSubType::lastEncapsulation().load(), c.encapsulation);
}

INSTANTIATE_TEST_SUITE_P(
    DdsPublisher, WrittenRepresentation,
    ::testing::Values(WireCase{"without", {}, false, kCdrLe},
                      WireCase{"runtimeDefaults", {}, true, kCdrLe},
                      WireCase{"xcdr1", {{"dds.dataRepresentation", "XCDR1"}}, false, kCdrLe},
                      WireCase{"xcdr2", {{"dds.dataRepresentation", "XCDR2"}}, false, kDelimitedCdr2Le},
                      WireCase{"xcdr2OverDefaults", {{"dds.dataRepresentation", "XCDR2"}}, true, kDelimitedCdr2Le}),
    [](const auto& info) { return std::string(info.param.name); });

// Why XCDR1 stays the writers' default: a Fast DDS reader with default QoS takes XCDR1 alone.
TEST_F(WriterRepresentationTest, AReaderWithDefaultQosRefusesAnXcdr2Writer) {
    // Only the representation is set here, so it is what should keep the two from matching.
    const auto publisher = make("representation/default", {{"dds.dataRepresentation", "XCDR2"}});
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "representation/default",
                                                                             fdds::DataReaderQos());
    fdds::RequestedIncompatibleQosStatus status;
    EXPECT_TRUE(vorn_test::eventually([&] {
        // Reading the status resets its change counter but not total_count, so polling cannot lose
        // the event.
        reader.reader().get_requested_incompatible_qos_status(status);
        return status.total_count > 0;
    }));
    EXPECT_EQ(status.last_policy_id, fdds::DATAREPRESENTATION_QOS_POLICY_ID);
    fdds::SubscriptionMatchedStatus matched;
    reader.reader().get_subscription_matched_status(matched);
    // total_count is cumulative, so zero means that the reader never matched a writer, not just
    // that none is matched now.
    EXPECT_EQ(matched.total_count, 0);
}

} // namespace
