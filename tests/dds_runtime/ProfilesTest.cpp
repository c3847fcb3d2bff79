/*
 * Checks how QoS profiles named by the "dds.qos.profile.*" properties reach Fast DDS. The file
 * property is handled when a participant is requested, while the library property goes into the
 * profile names that getProfileNameByProfileType() builds for the create_..._with_profile() calls.
 * One test follows the good path for topic, publisher, writer, subscriber and reader. The other
 * two make the file or the profile fail, then show that the participant obtained earlier still
 * works.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/testing/FastDdsLogCapture.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace eprosima::fastdds::dds;
using dov::kiv::Kiv;
using dov::kiv::dds::detail::ProfileType;
using dov::kiv::dds::detail::getProfileNameByProfileType;
using dov::kiv::testing::TestSampleType;

namespace {

class DdsProfiles : public ::testing::Test {
protected:
    dov::kiv::testing::FastDdsLogCapture m_fastDdsLog;
    dov::kiv::testing::TestDomain m_domain;
};

// The only test that loads the profile file, so that it is the first load in its process.
TEST_F(DdsProfiles, FileIsLoadedOnceAndGivesEveryKindItsProfile) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.internal");
    // The same properties serve the participant requests and, further down, the profile names, so
    // file and library have to match.
    const Kiv::Properties properties{{"dds.qos.profile.file", VORN_DDS_TEST_PROFILES},
                                     {"dds.qos.profile.library", "vorntest"}};
    auto participant = m_domain.participant(properties);
    // The second request names the same file again, which gives the runtime the chance to load it
    // twice; the log count below shows that it does not.
    EXPECT_EQ(m_domain.kiv()->getDomainParticipant(m_domain.uri("Again"), properties), participant);
    int loads = 0;
    for (const auto& record : log.records()) {
        loads += record.message.find("Loaded DDS QoS profiles from") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(loads, 1);

    // The type must be registered before a topic can be created with its name. TypeSupport takes
    // ownership of the new object.
    ASSERT_EQ(TypeSupport(new TestSampleType).register_type(participant.get()), RETCODE_OK);
    const auto profile = [&](ProfileType type) { return getProfileNameByProfileType(type, properties); };
    Topic* topic = participant->create_topic_with_profile("Profiled", TestSampleType::TYPE_NAME, profile(ProfileType::TOPIC));
    ASSERT_NE(topic, nullptr);
    // The expected values differ from the Fast DDS defaults (depth 1, no partition, reliable
    // writer, best-effort reader), so a profile that was silently skipped would fail here.
    EXPECT_EQ(topic->get_qos().history().depth, 11);
    Publisher* publisher = participant->create_publisher_with_profile(profile(ProfileType::PUBLISHER));
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(publisher->get_qos().partition().names(), std::vector<std::string>{"vorn-publisher"});
    DataWriter* writer = publisher->create_datawriter_with_profile(topic, profile(ProfileType::DATA_WRITER));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->get_qos().reliability().kind, BEST_EFFORT_RELIABILITY_QOS);
    Subscriber* subscriber = participant->create_subscriber_with_profile(profile(ProfileType::SUBSCRIBER));
    ASSERT_NE(subscriber, nullptr);
    EXPECT_EQ(subscriber->get_qos().partition().names(), std::vector<std::string>{"vorn-subscriber"});
    DataReader* reader = subscriber->create_datareader_with_profile(topic, profile(ProfileType::DATA_READER));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->get_qos().reliability().kind, RELIABLE_RELIABILITY_QOS);

    // The entities above are raw pointers without an owner. Left in place, they would make the
    // later deletion of the participant fail.
    EXPECT_EQ(participant->delete_contained_entities(), RETCODE_OK);
}

// The participant exists before the bad files are tried, so the test can tell that a failed load
// does not disturb it.
TEST_F(DdsProfiles, FileThatDoesNotLoadIsAClearFailureAndLeavesTheParticipantUsable) {
    auto participant = m_domain.participant();
    // The process id keeps test processes running side by side from sharing the file.
    const auto broken = std::filesystem::temp_directory_path() / ("vorn-broken-" + std::to_string(::getpid()) + ".xml");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load. Its three elements are never closed, which makes the XML malformed.
    std::ofstream(broken) << "<dds><profiles><participant profile_name=\"x\">";
    for (const std::string& file : {std::string("/nonexistent/vorn-profiles.xml"), broken.string()}) {
        const std::string uri = m_domain.uri("Broken");
        try {
            m_domain.kiv()->getDomainParticipant(uri, {{"dds.qos.profile.file", file}});
            ADD_FAILURE() << "loaded " << file;
        } catch (const dov::kiv::KivException& e) {
            const std::string text = e.what();
            // The message has to name the file, the property that gave it and the URI of the
            // request.
            EXPECT_NE(text.find(file), std::string::npos) << text;
            EXPECT_NE(text.find("dds.qos.profile.file"), std::string::npos) << text;
            EXPECT_NE(text.find(uri), std::string::npos) << text;
        }
    }
    std::filesystem::remove(broken);

    EXPECT_EQ(m_domain.participant(), participant);
    Publisher* publisher = participant->create_publisher(PublisherQos());
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(participant->delete_publisher(publisher), RETCODE_OK);
}

TEST_F(DdsProfiles, MissingProfileFailsInFastDdsAndLeavesTheParticipantUsable) {
    auto participant = m_domain.participant();
    ASSERT_EQ(TypeSupport(new TestSampleType).register_type(participant.get()), RETCODE_OK);
    // The name is built from the library property alone; no file is given, and building it does
    // not fail. The refusal comes later, from Fast DDS.
    const std::string missing = getProfileNameByProfileType(ProfileType::TOPIC, {{"dds.qos.profile.library", "nosuchlibrary"}});
    EXPECT_EQ(participant->create_topic_with_profile("Unprofiled", TestSampleType::TYPE_NAME, missing), nullptr);
    EXPECT_TRUE(m_fastDdsLog.contains(Log::Kind::Error, missing));

    // Using the same topic name again also shows that the refused attempt left no topic behind.
    Topic* topic = participant->create_topic("Unprofiled", TestSampleType::TYPE_NAME, TopicQos());
    ASSERT_NE(topic, nullptr);
    EXPECT_EQ(participant->delete_topic(topic), RETCODE_OK);
}

} // namespace
