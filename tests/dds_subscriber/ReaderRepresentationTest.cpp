// The readers of the subscriber and of the most-recent-value subscriber take writers of
// either data representation, from code QoS and from a reader profile alike: a plain Fast
// DDS writer announcing XCDR1 or XCDR2 reaches each of them, and the sample arrives intact.

#include <ddsimpl/vornif/BlockArgs.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <FastDdsWriter.hpp>
#include <Patience.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using namespace std::chrono_literals;
using dov::kiv::Kiv;
using Block = vornif::BlockArgs;
using BlockSample = generated::dds_::vornif::BlockArgs;

// A writer of BlockArgs on a participant of its own, announcing one representation.
vorn_test::FastDdsWriter<BlockSample> plainWriter(uint32_t domain, const std::string& topicName,
                                                  fdds::DataRepresentationId_t representation) {
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.representation().m_value = {representation};
    return {domain, topicName, fdds::TypeSupport(new generated::dds_::vornif::BlockArgsPubSubType()), qos};
}

enum class Reader { Subscriber, MostRecentValue };

struct ReaderCase {
    const char* name;
    Reader reader;
    bool profile;
    friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderRepresentation
    : public ::testing::TestWithParam<std::tuple<ReaderCase, fdds::DataRepresentationId_t>> {
protected:
    static void SetUpTestSuite() {
        // Samples go through the network and the CDR code even between participants of one process.
        eprosima::fastdds::LibrarySettings settings;
        settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
        fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
    }

    dov::kiv::testing::TestDomain domain;
    dov::kiv::QemFactory factory;
};

TEST_P(ReaderRepresentation, TakesAWriterOfEitherVersion) {
    const auto& [c, representation] = GetParam();
    const std::string topic = "representation/reader";
    Kiv::Properties properties;
    if (c.profile) {
        properties = {{"dds.qos.profile.file", VORN_DDS_SUBSCRIBER_PROFILES}, {"dds.qos.profile.library", "vornsub"}};
    }
    std::unique_ptr<dov::kiv::ps::Subscriber<Block>> subscriber;
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<Block>> mrv;
    std::function<std::vector<std::shared_ptr<Block>>()> read;
    if (c.reader == Reader::Subscriber) {
        subscriber = factory.getSubscriber<Block>(domain.uri(topic), {}, properties);
        read = [&] { return subscriber->read(0); };
    } else {
        mrv = factory.getMrvSubscriber<Block>(domain.uri(topic), {}, properties);
        read = [&] { return mrv->readMostRecent(0ms); };
    }
    auto writer = plainWriter(domain.id(), topic, representation);

    BlockSample sample;
    sample.blockName = "m1/offload";
    sample.values = {3u, 1u, 4u, 1u, 5u};
    // A writer sends nothing to a reader it has not matched yet: written until read.
    std::vector<std::shared_ptr<Block>> got;
    EXPECT_TRUE(vorn_test::eventually([&] {
        writer.write(sample);
        got = read();
        return !got.empty();
    }));
    ASSERT_FALSE(got.empty()) << "nothing read";
    EXPECT_EQ(got.front()->getBlockName(), "m1/offload");
    const auto values = got.front()->getValues();
    EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.end()), (std::vector<uint32_t>{3u, 1u, 4u, 1u, 5u}));
}

INSTANTIATE_TEST_SUITE_P(
    DdsReaders, ReaderRepresentation,
    ::testing::Combine(::testing::Values(ReaderCase{"subscriberFromCode", Reader::Subscriber, false},
                                         ReaderCase{"subscriberFromProfile", Reader::Subscriber, true},
                                         ReaderCase{"mostRecentValue", Reader::MostRecentValue, false},
                                         ReaderCase{"mostRecentValueWithProfiles", Reader::MostRecentValue, true}),
                       ::testing::Values(fdds::XCDR_DATA_REPRESENTATION, fdds::XCDR2_DATA_REPRESENTATION)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == fdds::XCDR2_DATA_REPRESENTATION ? "Xcdr2" : "Xcdr1");
    });

} // namespace
