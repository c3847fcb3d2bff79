/*
 * Checks how the runtime shares one Fast DDS participant per domain and when it lets it go. Users
 * get a shared pointer from TestDomain or from getDomainParticipant(), and the release of the last
 * one deletes the participant through the factory. The tests compare those pointers with what the
 * factory's own lookup returns, and read the outcome of the deletion from the
 * "qem.kiv.dds.internal" log.
 */
#include <LogRecords.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/FastDdsLogCapture.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>

#include <gtest/gtest.h>

using namespace eprosima::fastdds::dds;
using dov::kiv::dds::detail::DdsKiv;
using dov::kiv::testing::LogCapture;

namespace {

class DdsParticipant : public ::testing::Test {
protected:
    // Declared before the domain, so it is constructed first and destroyed last.
    dov::kiv::testing::FastDdsLogCapture m_fastDdsLog;
    dov::kiv::testing::TestDomain m_domain;
};

TEST_F(DdsParticipant, EntitiesOfOneDomainShareOneParticipantWhateverInstanceTheyCameThrough) {
    auto first = m_domain.participant();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_domain_id(), m_domain.id());
    // Neither a different topic in the URI nor a second Kiv instance leads to a new participant;
    // the domain alone decides.
    EXPECT_EQ(m_domain.kiv()->getDomainParticipant(m_domain.uri("Other"), {}), first);
    EXPECT_EQ(DdsKiv::create()->getDomainParticipant(m_domain.uri("Another"), {}), first);

    dov::kiv::testing::TestDomain otherDomain;
    ASSERT_NE(otherDomain.id(), m_domain.id());
    auto other = otherDomain.participant();
    EXPECT_NE(other, first);
    EXPECT_EQ(other->get_domain_id(), otherDomain.id());
}

TEST_F(DdsParticipant, IsDeletedCleanlyWhenItsLastUserGoes) {
    LogCapture log("qem.kiv.dds.internal");
    auto* factory = DomainParticipantFactory::get_instance();
    auto first = m_domain.participant();
    auto second = m_domain.participant();
    // Kept only to compare addresses, since both shared pointers are empty by the time of the
    // lookups.
    DomainParticipant* const raw = first.get();

    first.reset();
    EXPECT_EQ(factory->lookup_participant(m_domain.id()), raw);
    second.reset();
    EXPECT_EQ(factory->lookup_participant(m_domain.id()), nullptr);
    EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "Deleted domain participant. Domain: " + std::to_string(m_domain.id())));
    EXPECT_EQ(vorn_test::recordsAtLeast(log, log4cplus::ERROR_LOG_LEVEL), 0u);

    // The next user gets a participant again.
    EXPECT_NE(m_domain.participant(), nullptr);
}

TEST_F(DdsParticipant, DeleterLogsTheCodeWhenAnEntityWasLeftOnIt) {
    LogCapture log("qem.kiv.dds.internal");
    auto* factory = DomainParticipantFactory::get_instance();
    auto participant = m_domain.participant();
    DomainParticipant* const raw = participant.get();
    // Nobody deletes this publisher, so Fast DDS refuses to delete the participant that holds it.
    ASSERT_NE(raw->create_publisher(PublisherQos()), nullptr);

    participant.reset();
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to delete domain participant. Domain: " +
                                                             std::to_string(m_domain.id()) + ", code: 4"));
    // The leaked participant stays; the runtime makes a fresh one for the next user.
    EXPECT_EQ(factory->lookup_participant(m_domain.id()), raw);
    // raw is still alive here, so a different address really means a second participant in the
    // same domain.
    auto fresh = m_domain.participant();
    EXPECT_NE(fresh.get(), raw);
    fresh.reset();

    // No shared pointer owns raw any more. The test has to empty it first, or the factory would
    // refuse again.
    EXPECT_EQ(raw->delete_contained_entities(), RETCODE_OK);
    EXPECT_EQ(factory->delete_participant(raw), RETCODE_OK);
}

TEST_F(DdsParticipant, RefusesAUriWithoutAUsableDomain) {
    // One domain above the highest accepted 232, one foreign scheme and one domain that is no
    // number.
    for (const char* uri : {"dds.ps://233/t", "zpb.ps://127.0.0.1:5000/t", "dds.ps://x/t"}) {
        try {
            m_domain.kiv()->getDomainParticipant(uri, {});
            ADD_FAILURE() << "accepted " << uri;
        } catch (const dov::kiv::KivException& e) {
            EXPECT_NE(std::string(e.what()).find(uri), std::string::npos) << e.what();
        }
    }
}

} // namespace
