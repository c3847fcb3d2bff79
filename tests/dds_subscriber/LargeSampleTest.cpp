// Samples larger than a datagram between participants: over UDP a sample of 1 MB or 16 MB
// travels in fragments, and a reader that cannot ask for a lost fragment again never completes
// it. With the reliable reader profile that docs/dds.md gives ("vornsub" in profiles.xml), the
// subscriber receives each such sample from a publisher of the binding on a participant of its
// own, as from another process.

#include <ddsimpl/vornif/BlockArgs.hpp>
#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace ps = dov::kiv::dds::detail::ps;
using namespace std::chrono_literals;
using dov::kiv::Kiv;
using Block = vornif::BlockArgs;
using BlockEntity = generated::ddsimpl::vornif::BlockArgs;

struct SizeCase {
    const char* name;
    std::size_t bytes;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class LargeSamples : public ::testing::TestWithParam<SizeCase> {
protected:
    static void SetUpTestSuite() {
        // Between participants of one process as between processes: through the transport.
        eprosima::fastdds::LibrarySettings settings;
        settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
        fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
    }

    dov::kiv::testing::TestDomain domain;
    dov::kiv::QemFactory factory;
};

TEST_P(LargeSamples, ReachASubscriberWithTheReliableReaderProfile) {
    const std::string uri = domain.uri(std::string("large/") + GetParam().name);
    const Kiv::Properties reliable{{"dds.qos.profile.file", VORN_DDS_SUBSCRIBER_PROFILES},
                                   {"dds.qos.profile.library", "vornsub"}};
    auto subscriber = factory.getSubscriber<Block>(uri, {}, reliable);

    // The publisher's own participant, as another process would have; its DDS objects go
    // before it.
    std::shared_ptr<fdds::DomainParticipant> participant(
        fdds::DomainParticipantFactory::get_instance()->create_participant(domain.id(), fdds::PARTICIPANT_QOS_DEFAULT),
        [](fdds::DomainParticipant* doomed) {
            doomed->delete_contained_entities();
            fdds::DomainParticipantFactory::get_instance()->delete_participant(doomed);
        });
    ASSERT_NE(participant, nullptr);
    auto publisher = std::make_unique<ps::DdsPublisherDelegator<Block, BlockEntity>>(
        uri, Kiv::PsQosList{}, Kiv::Properties{{"dds.wait_for_ack.timeout_ms", "0"}}, participant, domain.kiv());
    auto sample = publisher->createDataEntity();

    // Matched both ways once a small sample has come through.
    sample->setBlockName("small");
    ASSERT_TRUE(vorn_test::eventually([&] {
        publisher->publish(*sample, 0ms);
        return !subscriber->read(0).empty();
    }));

    const std::string large(GetParam().bytes, 'v');
    sample->setBlockName(large);
    publisher->publish(*sample, 0ms);
    std::vector<std::shared_ptr<Block>> got;
    EXPECT_TRUE(vorn_test::eventually(
        [&] {
            for (auto& entry : subscriber->read(0)) {
                got.push_back(std::move(entry));
            }
            return !got.empty() && got.back()->getBlockName().size() == large.size();
        },
        vorn_test::patient(30000ms)));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()->getBlockName(), large);
    subscriber->close();
    publisher->close();
    publisher.reset();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeSamples,
                         ::testing::Values(SizeCase{"oneMegabyte", 1u << 20}, SizeCase{"sixteenMegabytes", 16u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
