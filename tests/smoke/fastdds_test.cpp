/*
 * Checks that Fast DDS can create a participant in domain 0 and delete it again.
 */
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <gtest/gtest.h>

using namespace eprosima::fastdds::dds;

TEST(FastDds, ParticipantIsCreatedAndDeleted)
{
    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* participant = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(participant, nullptr);
    EXPECT_EQ(participant->get_domain_id(), 0u);
    // Deletion succeeds only for a participant with no entities left in it; none were created
    // here.
    EXPECT_EQ(factory->delete_participant(participant), eprosima::fastdds::dds::RETCODE_OK);
}
