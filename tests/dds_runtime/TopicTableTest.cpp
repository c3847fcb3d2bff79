/*
 * Checks the table behind acquireTopic(), which lets several entities of one participant share a
 * topic by name. The first request runs the given factory, later ones get the same topic, and the
 * release of the last user deletes it. topicUsers() reports the count, while
 * lookup_topicdescription() shows whether Fast DDS still has the topic. The fixture's open()
 * builds a full entity on top of acquire(), and m_creations counts how often the factory ran.
 */
#include <LogRecords.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/testing/FastDdsLogCapture.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace eprosima::fastdds::dds;
using dov::kiv::dds::detail::ps::acquireTopic;
using dov::kiv::dds::detail::ps::topicUsers;
using dov::kiv::testing::TestSampleType;

namespace {

// What an entity holds of its topic, in the order it lets them go.
struct Entity {
    std::shared_ptr<Topic> topic;
    // True for the entity whose request made the topic, false for one that found it.
    bool created = false;
    std::shared_ptr<Publisher> publisher;
    std::shared_ptr<DataWriter> writer;

    // Fast DDS refuses to delete a topic or a publisher that a writer still uses. Destroying an
    // Entity follows the same order, as members go in reverse.
    void close() {
        writer.reset();
        publisher.reset();
        topic.reset();
    }
};

class TopicTable : public ::testing::Test {
protected:
    void SetUp() override {
        m_participant = m_domain.participant();
        ASSERT_EQ(TypeSupport(new TestSampleType).register_type(m_participant.get()), RETCODE_OK);
    }

    // Counts the factory call and not the request, so a request that finds the topic leaves
    // m_creations alone.
    std::pair<std::shared_ptr<Topic>, bool> acquire(const std::string& name) {
        return acquireTopic(m_participant, name, [this, name] {
            ++m_creations;
            return m_participant->create_topic(name, TestSampleType::TYPE_NAME, TopicQos());
        });
    }

    Entity open(const std::string& name) {
        Entity entity;
        std::tie(entity.topic, entity.created) = acquire(name);
        // The copies in the deleters keep each parent alive until its child is gone.
        auto participant = m_participant;
        entity.publisher.reset(m_participant->create_publisher(PublisherQos()),
                               [participant](Publisher* p) { participant->delete_publisher(p); });
        auto publisher = entity.publisher;
        entity.writer.reset(entity.publisher->create_datawriter(entity.topic.get(), DataWriterQos()),
                            [publisher](DataWriter* w) { publisher->delete_datawriter(w); });
        return entity;
    }

    dov::kiv::testing::FastDdsLogCapture m_fastDdsLog;
    dov::kiv::testing::LogCapture m_log{"qem.kiv.dds.internal"};
    dov::kiv::testing::TestDomain m_domain;
    std::shared_ptr<DomainParticipant> m_participant;
    // Atomic because the race test calls acquire() from two threads.
    std::atomic<int> m_creations{0};
};

// The parameter tells whether the entity that created the topic closes first. Both orders must
// give the same result, since creating a topic gives no special claim on it.
class TopicTableCloseOrder : public TopicTable, public ::testing::WithParamInterface<bool> {};

TEST_P(TopicTableCloseOrder, TopicOutlivesTheOtherUsersCloseAndGoesWithTheLast) {
    const bool creatorFirst = GetParam();
    Entity creator = open("Shared");
    Entity finder = open("Shared");
    ASSERT_TRUE(creator.writer && finder.writer);
    EXPECT_TRUE(creator.created);
    EXPECT_FALSE(finder.created);
    EXPECT_EQ(creator.topic, finder.topic);
    EXPECT_EQ(topicUsers(*m_participant, "Shared"), 2u);

    Entity& first = creatorFirst ? creator : finder;
    Entity& last = creatorFirst ? finder : creator;
    first.close();
    EXPECT_NE(m_participant->lookup_topicdescription("Shared"), nullptr);
    // A write that succeeds shows that the remaining user's topic is still usable, not just
    // listed.
    dov::kiv::testing::TestSample sample{5};
    EXPECT_EQ(last.writer->write(&sample), RETCODE_OK);

    last.close();
    EXPECT_EQ(m_participant->lookup_topicdescription("Shared"), nullptr);
    EXPECT_EQ(topicUsers(*m_participant, "Shared"), 0u);
    EXPECT_EQ(m_creations, 1);

    // Nothing is left on the participant, so it goes cleanly.
    m_participant.reset();
    // Releasing the participant would log an error if a topic, publisher or writer were left in
    // it.
    EXPECT_EQ(vorn_test::recordsAtLeast(m_log, log4cplus::ERROR_LOG_LEVEL), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, TopicTableCloseOrder, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "CreatorFirst" : "FinderFirst"); });

TEST_F(TopicTable, TwoThreadsAskingAtOnceGetOneTopic) {
    for (int round = 0; round < 20; ++round) {
        const std::string name = "Race" + std::to_string(round);
        // Both threads wait on one shared future, so their requests start as close together as
        // possible.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto ask = [&] {
            start.wait();
            return acquire(name);
        };
        auto one = std::async(std::launch::async, ask);
        auto two = std::async(std::launch::async, ask);
        go.set_value();
        auto first = one.get();
        auto second = two.get();
        ASSERT_TRUE(first.first && second.first);
        EXPECT_EQ(first.first, second.first);
        // The two flags can differ only if one is true and the other false.
        EXPECT_NE(first.second, second.second) << "exactly one of them creates it";
    }
    // Twenty rounds with a new name each make twenty topics; a lost race would push the count
    // higher.
    EXPECT_EQ(m_creations, 20);
}

TEST_F(TopicTable, LeavesATopicItDidNotMakeToItsMaker) {
    // Made directly on the participant, so the table has no entry for it.
    Topic* made = m_participant->create_topic("Foreign", TestSampleType::TYPE_NAME, TopicQos());
    ASSERT_NE(made, nullptr);
    auto [topic, created] = acquire("Foreign");
    EXPECT_EQ(topic.get(), made);
    EXPECT_FALSE(created);
    EXPECT_EQ(m_creations, 0);
    // Releasing the handle must not delete the topic, because the table did not create it. The
    // maker still can, as the last line shows.
    topic.reset();
    EXPECT_EQ(m_participant->lookup_topicdescription("Foreign"), made);
    EXPECT_EQ(m_participant->delete_topic(made), RETCODE_OK);
}

TEST_F(TopicTable, RecordsNothingWhenCreationFails) {
    // Two ways to fail: a factory that returns null gives a null topic, and one that throws lets
    // its exception through. Neither may leave an entry that a later request would find.
    auto refused = acquireTopic(m_participant, "Refused", [] { return static_cast<Topic*>(nullptr); });
    EXPECT_EQ(refused.first, nullptr);
    EXPECT_THROW(acquireTopic(m_participant, "Refused", []() -> Topic* { throw dov::kiv::KivException("no"); }),
                 dov::kiv::KivException);
    EXPECT_EQ(topicUsers(*m_participant, "Refused"), 0u);
    auto made = acquire("Refused");
    EXPECT_TRUE(made.second);
    // The failing lambdas do not touch the counter, so only the last request counts.
    EXPECT_EQ(m_creations, 1);
}

TEST_F(TopicTable, LastUserLeavingBeforeItsWriterIsLoggedWithTheCode) {
    Entity entity = open("Early");
    // The writer still uses the topic, so Fast DDS refuses the deletion and the table logs the
    // code.
    entity.topic.reset();
    EXPECT_TRUE(m_log.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to delete topic Early code:4"));
    entity.close();
    // The topic is out of the table but still in the participant.
    auto* left = dynamic_cast<Topic*>(m_participant->lookup_topicdescription("Early"));
    ASSERT_NE(left, nullptr);
    // No handle owns the topic any more, so the test deletes it itself.
    EXPECT_EQ(m_participant->delete_topic(left), RETCODE_OK);
}

} // namespace
