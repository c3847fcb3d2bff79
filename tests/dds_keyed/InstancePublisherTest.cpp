// Instance publishers, made through the publisher delegator for one key instance of a keyed
// topic type, against real participants on loopback.
#include <ddsimpl/ddskeyed/SensorReading.hpp>

#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
namespace impl = generated::ddsimpl::ddskeyed;
using Reading = ddskeyed::SensorReading;
using dov::kiv::testing::TestDomain;

// An application's own implementation of the interface class.
class PlainReading : public Reading {
public:
    // The copy constructor copies the whole object, which is enough because the sensor number is
    // the only state this class has.
    std::unique_ptr<Reading> clone() const override { return std::make_unique<PlainReading>(*this); }
    bool keyEquals(const Reading& other) const override { return sensor == other.getSensor(); }
    std::unique_ptr<Reading> cloneKey() const override { return clone(); }
    bool hasKey() const override { return true; }
    uint32_t getSensor() const override { return sensor; }
    void setSensor(uint32_t value) override { sensor = value; }
    double getValue() const override { return 0; }
    // Value and label are dropped on purpose of the interface: the setters ignore their argument
    // and the getters return 0 and an empty string, so nothing but the key survives in this class.
    void setValue(double) override {}
    std::string getLabel() const override { return {}; }
    void setLabel(const std::string&) override {}
    uint32_t sensor = 0;
};

// Runs the call and turns its outcome into text, so that one EXPECT_EQ checks both that it threw
// and with which message. A call that returns normally yields "no exception", which matches none
// of the expected messages. Anything not derived from std::exception passes through to the caller.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Gives each test a topic publisher on "readings" of its own domain. Members are destroyed in
// reverse order of declaration: the publisher goes before the factory that made it, and both
// before the domain, so keep this order when adding members.
class InstancePublisherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        eprosima::fastdds::LibrarySettings settings;
        // With intraprocess delivery off, samples between participants of this one process take
        // the transport instead of a direct call. The setting is process-wide and has to be made
        // before the first participant exists, hence once for the suite and not in SetUp.
        settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
        fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
    }

    void SetUp() override { publisher = factory.getPublisher<Reading>(domain.uri("readings"), {}, {}); }

    // The entity comes from the publisher itself, so it is of the implementation the publisher
    // accepts as a key; a PlainReading with the same sensor number is refused.
    std::shared_ptr<Reading> keyOf(uint32_t sensor) {
        auto key = publisher->createDataEntity();
        key->setSensor(sensor);
        return key;
    }

    TestDomain domain;
    dov::kiv::QemFactory factory;
    std::unique_ptr<dov::kiv::ps::Publisher<Reading>> publisher;
};

TEST_F(InstancePublisherTest, PublishesItsInstanceAndMakesEntitiesCarryingItsKey) {
    auto* participant = fdds::DomainParticipantFactory::get_instance()->create_participant(
        domain.id(), fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(participant, nullptr);
    // TypeSupport takes ownership of the raw pointer, so it is not deleted here.
    fdds::TypeSupport type(new generated::dds_::ddskeyed::SensorReadingPubSubType());
    type.register_type(participant);
    auto* topic = participant->create_topic("readings", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    // A data reader is best effort by default; reliable delivery has to be asked for.
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    auto* reader = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)->create_datareader(topic, qos);

    // The key entity is a temporary that is gone after this statement, yet the entities made below
    // still have to carry sensor 7.
    auto instance = publisher->createInstancePublisher(*keyOf(7));
    auto value = instance->createDataEntity();
    EXPECT_EQ(value->getSensor(), 7u);
    EXPECT_EQ(value->getLabel(), "");
    value->setLabel("seven");
    value->setValue(2.5);

    generated::dds_::ddskeyed::SensorReading got;
    fdds::SampleInfo info;
    bool read = false;
    // The reader may not be matched with the writer yet, so the sample is published again on each
    // attempt. An attempt waits at most 100000000 ns, which is 100 ms, so 100 attempts give up
    // after about 10 s.
    for (int attempt = 0; attempt < 100 && !read; ++attempt) {
        instance->publish(*value, 0ms);
        reader->wait_for_unread_message(fdds::Duration_t(0, 100000000u));
        // A sample can also report just a change of instance state; it then has no valid data, and
        // its fields must not be compared.
        read = reader->take_next_sample(&got, &info) == fdds::RETCODE_OK && info.valid_data;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(got.sensor, 7u);
    EXPECT_EQ(got.label, "seven");
    EXPECT_EQ(got.value, 2.5);
    // A defined handle shows that the sample belongs to a key instance; on a topic without a key
    // it would stay undefined.
    EXPECT_TRUE(info.instance_handle.isDefined());
    instance->close();
    // The contained entities go first, since the factory refuses to delete a participant that
    // still has some.
    participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
}

TEST_F(InstancePublisherTest, FailuresComeInTheOrderStateTimeoutValue) {
    auto instance = publisher->createInstancePublisher(*keyOf(1));
    const PlainReading foreign;
    auto own = instance->createDataEntity();
    // Both the value and the timeout are wrong here, and the timeout is what gets reported. With
    // the timeout corrected to 0 ms, the next call reports the value.
    EXPECT_EQ(failure([&] { instance->publish(foreign, -1ms); }), "Negative timeout given to publish instance");
    EXPECT_EQ(failure([&] { instance->publish(foreign, 0ms); }),
              "Data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_THROW(instance->publish(1.5, *own, -1ms), dov::kiv::KivException);
    instance->publish(1.5, *own, 0ms);

    instance->close();
    // Closing a second time must not throw.
    instance->close();
    // The same doubly wrong call as above now reports the closed state, which shows that state is
    // checked ahead of timeout and value.
    EXPECT_EQ(failure([&] { instance->publish(foreign, -1ms); }), "InstancePublisher already closed");
    EXPECT_EQ(failure([&] { instance->createDataEntity(); }), "InstancePublisher already closed");
    EXPECT_EQ(instance->getKiv(), publisher->getKiv());
}

// A time before the Unix epoch is one DDS itself refuses: the instance publisher's refusal,
// which is not the topic publisher's, names its code; the next write goes through.
TEST_F(InstancePublisherTest, AWriteThatDdsRefusesIsAnIllegalStateWithItsCode) {
    auto instance = publisher->createInstancePublisher(*keyOf(2));
    auto own = instance->createDataEntity();
    dov::kiv::testing::LogCapture log("qem.kiv.dds.publisher");
    try {
        instance->publish(-0.25, *own, 0ms);
        FAIL() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        // rfind from position 0 finds the text only at the very start, so this is a prefix check;
        // the code that follows it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Publish failed code:", 0), 0u) << e.what();
        EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, std::string("errMsg:") + e.what()));
    }
    instance->publish(0.5, *own, 0ms);
}

TEST_F(InstancePublisherTest, AKeyOfAnotherImplementationIsRefusedAndNothingIsListed) {
    const PlainReading foreign;
    EXPECT_EQ(failure([&] { publisher->createInstancePublisher(foreign); }),
              "Data type for instance or value is incorrect. Not a DDS supported type");
    // Only the topic publisher's own use of the topic is left.
    EXPECT_EQ(dov::kiv::dds::detail::ps::topicUsers(*domain.participant(), "readings"), 1u);
}

TEST_F(InstancePublisherTest, AreClosedWithTheirTopicPublisherAndStayDestructible) {
    const auto key = keyOf(3);
    // Two instance publishers for the same key are separate objects, and closing the topic
    // publisher has to close both.
    auto first = publisher->createInstancePublisher(*key);
    auto second = publisher->createInstancePublisher(*key);
    EXPECT_NE(first.get(), second.get());
    publisher->close();
    EXPECT_EQ(failure([&] { first->publish(*key, 0ms); }), "InstancePublisher already closed");
    EXPECT_EQ(failure([&] { second->createDataEntity(); }), "InstancePublisher already closed");
    // The topic publisher reports its own closing with another message than its instance
    // publishers do: it names the URI.
    EXPECT_EQ(failure([&] { publisher->createInstancePublisher(*key); }),
              "Entity closed Uri: " + domain.uri("readings"));
    // Destroying them after their topic publisher has closed them must still work.
    first.reset();
    second.reset();
}

TEST_F(InstancePublisherTest, KeepTheirTopicPublisherOpenWhenTheDelegatorGoesFirst) {
    auto key = keyOf(5);
    auto instance = publisher->createInstancePublisher(*key);
    auto destroyedFirst = publisher->createInstancePublisher(*key);
    // Destroying one instance publisher must not close the topic publisher that its sibling still
    // uses.
    destroyedFirst.reset();
    publisher.reset();
    instance->publish(*key, 0ms);
    // Fetched while the instance publisher is alive, so that the user counts before and after its
    // destruction are taken on the same participant.
    const auto participant = domain.participant();
    EXPECT_GT(dov::kiv::dds::detail::ps::topicUsers(*participant, "readings"), 0u);
    instance.reset();
    EXPECT_EQ(dov::kiv::dds::detail::ps::topicUsers(*participant, "readings"), 0u);
    // With the last user gone, the topic itself must have been deleted from the participant, not
    // just its count brought to zero.
    EXPECT_EQ(participant->lookup_topicdescription("readings"), nullptr);
}

TEST_F(InstancePublisherTest, WritesTheDataRepresentationOfItsPublishersProperties) {
    auto xcdr2 = factory.getPublisher<Reading>(domain.uri("xcdr2"), {}, {{"dds.dataRepresentation", "XCDR2"}});
    auto* participant = fdds::DomainParticipantFactory::get_instance()->create_participant(
        domain.id(), fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(participant, nullptr);
    fdds::TypeSupport type(new generated::dds_::ddskeyed::SensorReadingPubSubType());
    type.register_type(participant);
    auto* topic = participant->create_topic("xcdr2", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    // A reader of XCDR2 alone: only a writer announcing XCDR2 reaches it.
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.representation().m_value = {fdds::XCDR2_DATA_REPRESENTATION};
    auto* reader = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)->create_datareader(topic, qos);

    auto key = xcdr2->createDataEntity();
    key->setSensor(9);
    auto instance = xcdr2->createInstancePublisher(*key);
    generated::dds_::ddskeyed::SensorReading got;
    fdds::SampleInfo info;
    bool read = false;
    for (int attempt = 0; attempt < 100 && !read; ++attempt) {
        // The key entity serves as the value too, since its sensor number is that of the instance.
        instance->publish(*key, 0ms);
        reader->wait_for_unread_message(fdds::Duration_t(0, 100000000u));
        read = reader->take_next_sample(&got, &info) == fdds::RETCODE_OK && info.valid_data;
    }
    EXPECT_TRUE(read);
    EXPECT_EQ(got.sensor, 9u);
    instance->close();
    participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
}

// Instance publishers made on another thread while their topic publisher closes: each is
// refused as on a closed publisher, or made before the close and closed by it; none is open
// once the close has returned. Rounds with the close at different moments of the making.
TEST_F(InstancePublisherTest, NoneMadeWhileTheTopicPublisherClosesStaysOpen) {
    for (int round = 0; round < 10; ++round) {
        auto topic = factory.getPublisher<Reading>(domain.uri("closing/" + std::to_string(round)), {}, {});
        auto key = topic->createDataEntity();
        key->setSensor(1);
        // Filled by the making thread alone and read here only after join, so it needs no lock.
        std::vector<std::unique_ptr<dov::kiv::ps::InstancePublisher<Reading>>> made;
        std::atomic<bool> started{false};
        std::thread making([&] {
            for (;;) {
                try {
                    made.push_back(topic->createInstancePublisher(*key));
                } catch (const dov::kiv::IllegalStateException&) {
                    // Set on refusal as well, so that the waiting loop below ends even if the very
                    // first attempt were refused.
                    started = true;
                    return;
                }
                started = true;
            }
        });
        while (!started) {
            std::this_thread::yield();
        }
        // The delay runs through 0, 300, 600, 900 and 1200 microseconds, and each is used in two
        // of the ten rounds; round 7, for example, waits 600.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
        topic->close();
        // The making loop ends only when a creation is refused, so this join returns because the
        // close before it makes further creations fail.
        making.join();
        for (const auto& instance : made) {
            EXPECT_EQ(failure([&] { instance->publish(*key, 0ms); }), "InstancePublisher already closed");
        }
    }
}

TEST(KeyedDataEntity, ComparesAndClonesItsKeyOnly) {
    impl::SensorReading a;
    a.setSensor(4);
    a.setLabel("a");
    impl::SensorReading b;
    b.setSensor(4);
    // The two now differ in label and value but share sensor 4, so they must still compare equal
    // by key.
    b.setValue(9.0);
    EXPECT_TRUE(a.hasKey());
    EXPECT_TRUE(a.keyEquals(b));
    b.setSensor(5);
    EXPECT_FALSE(a.keyEquals(b));
    const auto key = a.cloneKey();
    EXPECT_EQ(key->getSensor(), 4u);
    // The label "a" is not carried over, unlike with clone-everything keys such as PlainReading's.
    EXPECT_EQ(key->getLabel(), "");
}

} // namespace
