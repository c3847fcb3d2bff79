// The Fast DDS objects of the subscribers: each subscriber refuses a DDS subscriber or reader
// that could not be made with its own text and leaves nothing in the participant, and every
// object goes through its parent without a throw, whatever its deletion meets.

#include <ddsimpl/vornif/BlockArgs.hpp>
#include <kiv/dds/detail/ps/DdsSubscriber.hpp>
#include <kiv/dds/detail/ps/MrvDdsSubscriber.hpp>
#include <kiv/dds/src/ParentDeletion.hpp>

#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace ps = dov::kiv::dds::detail::ps;
using dov::kiv::Kiv;
using Block = vornif::BlockArgs;
using BlockEntity = generated::ddsimpl::vornif::BlockArgs;

// With the participant let go, the runtime deletes it: it does so only when nothing was left in it.
void expectNothingLeftIn(std::shared_ptr<fdds::DomainParticipant> participant) {
    // The capture has to exist before the release, which is when the deletion is logged. The
    // caller must pass in the last reference; a second holder would keep the participant alive.
    dov::kiv::testing::LogCapture log("qem.kiv.dds.internal");
    participant.reset();
    // The positive check matters: if someone still held the participant, nothing would be logged,
    // and looking for the error alone would pass.
    EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "Deleted domain participant"));
    EXPECT_FALSE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to delete domain participant"));
}

// Picks the subscriber class that the test constructs.
enum class Made { Subscriber, MostRecentValue };

// One way to make a construction fail. The library is part of each profile name, so naming one
// that lacks a profile makes Fast DDS refuse that object. The case name also goes into the topic
// of the URI.
struct RefusalCase {
    const char* name;
    Made made;
    const char* library;
    // The text, with {uri} standing for the subscriber's URI.
    const char* text;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes.
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class CreationRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    dov::kiv::testing::TestDomain domain;
};

TEST_P(CreationRefusal, SaysItsOwnTextAndLeavesNothingInTheParticipant) {
    const auto& c = GetParam();
    const Kiv::Properties properties{{"dds.qos.profile.file", VORN_DDS_SUBSCRIBER_PROFILES},
                                     {"dds.qos.profile.library", c.library}};
    const std::string uri = domain.uri(std::string("refusal/") + c.name);
    // Held by the test across the failed construction, so the participant survives it and can be
    // examined afterwards.
    auto participant = domain.participant(properties);
    std::string expected = c.text;
    // 5 is the length of "{uri}". Texts without the placeholder stay as they are.
    if (const auto at = expected.find("{uri}"); at != std::string::npos) {
        expected.replace(at, 5, uri);
    }
    try {
        // The result is dropped on purpose, as the constructor is expected to throw.
        if (c.made == Made::Subscriber) {
            std::make_shared<ps::DdsSubscriber<Block, BlockEntity>>(uri, Kiv::PsQosList{}, properties, participant);
        } else {
            std::make_shared<ps::MrvDdsSubscriber<Block, BlockEntity>>(uri, Kiv::PsQosList{}, properties,
                                                                         participant);
        }
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Compares the whole text, so even the space after "profile:", which only one of the two
        // classes writes, has to match.
        EXPECT_EQ(e.what(), expected);
    }
    // Moved, not copied, so that the helper holds the last reference.
    expectNothingLeftIn(std::move(participant));
}

// In the "noreader" case the DDS subscriber has already been made when the reader fails, so the
// check for leftovers covers an object that must be taken down again.
INSTANTIATE_TEST_SUITE_P(
    Subscribers, CreationRefusal,
    ::testing::Values(RefusalCase{"subscriberWithoutSubscriberProfile", Made::Subscriber, "nosubscriber",
                                  "Failed to create subscriber with profile:nosubscriber::subscriber"},
                      RefusalCase{"subscriberWithoutReaderProfile", Made::Subscriber, "noreader",
                                  "Failed to create reader with profile:noreader::reader"},
                      RefusalCase{"mostRecentValueWithoutSubscriberProfile", Made::MostRecentValue, "nosubscriber",
                                  "Failed to create subscriber with profile: nosubscriber::subscriber Uri: {uri}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A DDS subscriber of the test's own, with a reader on it, so that Fast DDS refuses to delete
// the subscriber.
class ParentDeletionTest : public ::testing::Test {
protected:
    // A failed assertion ends only this function. GoogleTest still calls TearDown(), so that one
    // has to cope with pointers that were never set.
    void SetUp() override {
        participant = domain.participant();
        ASSERT_EQ(support.register_type(participant.get()), fdds::RETCODE_OK);
        topic = participant->create_topic("deletion/held", support.get_type_name(), fdds::TopicQos());
        subscriber = participant->create_subscriber(fdds::SubscriberQos());
        ASSERT_NE(topic, nullptr);
        ASSERT_NE(subscriber, nullptr);
        reader = subscriber->create_datareader(topic, fdds::DataReaderQos());
        ASSERT_NE(reader, nullptr);
    }

    // Children go before parents: the reader uses both the subscriber and the topic. A test that
    // deletes an object itself must set its pointer to null, or it would be deleted twice.
    void TearDown() override {
        if (reader != nullptr) {
            subscriber->delete_datareader(reader);
        }
        if (subscriber != nullptr) {
            participant->delete_subscriber(subscriber);
        }
        if (topic != nullptr) {
            participant->delete_topic(topic);
        }
    }

    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant;
    // TypeSupport owns the type object, so it is not deleted by hand.
    fdds::TypeSupport support{new generated::dds_::vornif::BlockArgsPubSubType()};
    fdds::Topic* topic = nullptr;
    fdds::Subscriber* subscriber = nullptr;
    fdds::DataReader* reader = nullptr;
    // The tests capture the logger of the same name; with different names the checks would find no
    // records.
    const log4cplus::Logger logger = log4cplus::Logger::getInstance("vorn.test.deletion");
};

TEST_F(ParentDeletionTest, ADeletionFastDdsRefusesIsLoggedWithItsCodeAndRaisesNothing) {
    dov::kiv::testing::LogCapture log("vorn.test.deletion");
    // The returned owner calls the lambda on release. The lambda holds its own copy of the
    // participant, so the parent is there when the deletion runs.
    auto owned = ps::ownThroughParent(subscriber, logger, "Failed to delete the held subscriber",
                                      [participant = participant](fdds::Subscriber* doomed) {
                                          return participant->delete_subscriber(doomed);
                                      });
    // The reader is still attached, so Fast DDS returns an error code here instead of deleting the
    // subscriber.
    EXPECT_NO_THROW(owned.reset());
    // The logged text is the given message followed by " code:" and the number Fast DDS returned.
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to delete the held subscriber code:" +
                                                             std::to_string(fdds::RETCODE_PRECONDITION_NOT_MET)));
    // Still there: the teardown deletes it.
    EXPECT_EQ(subscriber->delete_datareader(reader), fdds::RETCODE_OK);
    // Tells TearDown() that only the subscriber and the topic are left to delete.
    reader = nullptr;
}

TEST_F(ParentDeletionTest, ADeletionThatGoesThroughLogsNothing) {
    // With the reader gone nothing stands in the way of the subscriber's deletion.
    ASSERT_EQ(subscriber->delete_datareader(reader), fdds::RETCODE_OK);
    reader = nullptr;
    dov::kiv::testing::LogCapture log("vorn.test.deletion");
    // Set by the optional last callback, which must not run when the deletion succeeds.
    bool leftAlone = false;
    auto owned = ps::ownThroughParent(
        subscriber, logger, "Failed to delete the subscriber",
        [participant = participant](fdds::Subscriber* doomed) { return participant->delete_subscriber(doomed); },
        [&leftAlone]() noexcept { leftAlone = true; });
    owned.reset();
    // The owner has deleted the object, so the pointer is dangling and must be cleared before
    // TearDown() looks at it.
    subscriber = nullptr;
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(leftAlone);
}

// A removal that throws, together with the text expected in the log.
struct ThrowCase {
    const char* name;
    std::function<fdds::ReturnCode_t()> remove;
    const char* logged;
    friend void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }
};

class ThrowingDeletion : public ::testing::TestWithParam<ThrowCase> {};

// A deleter runs in a release, where an exception would end the process.
TEST_P(ThrowingDeletion, IsLoggedAndRaisesNothing) {
    dov::kiv::testing::LogCapture log("vorn.test.deletion");
    auto remove = GetParam().remove;
    // run() has to return true although the removal threw, and the exception must not get out of
    // it.
    EXPECT_TRUE(ps::ParentDeletion::run(log4cplus::Logger::getInstance("vorn.test.deletion"),
                                        "Failed to delete the object", remove));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, GetParam().logged));
}

// A standard exception adds its what() text after a colon; a thrown int has none, so only the
// message is expected. The lambdas spell out their return type because a body that only throws
// would be deduced as void and would not fit the std::function.
INSTANTIATE_TEST_SUITE_P(
    Removals, ThrowingDeletion,
    ::testing::Values(ThrowCase{"aStandardException",
                                []() -> fdds::ReturnCode_t { throw std::runtime_error("parent gone"); },
                                "Failed to delete the object: parent gone"},
                      ThrowCase{"anythingElse", []() -> fdds::ReturnCode_t { throw 7; }, "Failed to delete the object"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
