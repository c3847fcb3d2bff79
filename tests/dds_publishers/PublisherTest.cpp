// The DDS topic publisher against real participants on loopback: writer QoS from code and
// from profiles, topic sharing, failures and their order, and teardown.
#include "PublisherTesting.hpp"

#include <Patience.hpp>

#include <ddsimpl/vornif/BlockArgs.hpp>
#include <ddsimpl/vornif/StartGuidingArgs.hpp>
#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>
#include <kiv/dds/src/FamilyWriter.hpp>
#include <vornif/zpb/StartGuidingArgsImpl.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vorn::test::ddspub;
using namespace std::chrono_literals;
using dov::kiv::Kiv;
using dov::kiv::testing::TestDomain;
namespace ps = dov::kiv::dds::detail::ps;
namespace impl = generated::ddsimpl::vornif;
using QoSList = Kiv::PsQosList;

// The topic publisher itself, with its writer in view.
template <typename T, typename ST>
class InspectedPublisher : public ps::DdsPublisherKind<T, ST> {
public:
    using ps::DdsPublisherKind<T, ST>::DdsPublisherKind;
    fdds::DataWriterQos writerQos() {
        const auto pass = this->m_writer.impl().writes.gate.enter([] {});
        return pass.writer().get_qos();
    }
};

using GuidingPublisher = InspectedPublisher<vornif::StartGuidingArgs, impl::StartGuidingArgs>;

class DdsPublisherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { deliverThroughTheNetwork(); }

    std::unique_ptr<GuidingPublisher> make(const std::string& topic, const QoSList& qos = {},
                                           const Kiv::Properties& properties = {}) {
        return std::make_unique<GuidingPublisher>(domain.uri(topic), qos, properties, domain.participant(properties),
                                                  domain.kiv());
    }

    TestDomain domain;
};

// Lets the last reference to the participant go: the runtime then deletes it, which Fast DDS
// refuses while the participant still holds a topic, publisher or writer.
void expectNothingLeftIn(std::shared_ptr<fdds::DomainParticipant> participant) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.internal");
    participant.reset();
    EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "Deleted domain participant"));
    EXPECT_FALSE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to delete domain participant"));
}

template <typename Q>
std::shared_ptr<dov::kiv::ps::qos::QoS> qosOf(long ms) {
    return std::make_shared<Q>(std::chrono::milliseconds(ms));
}

struct DeadlineCase {
    const char* name;
    QoSList qos;
    fdds::Duration_t period;
};

class WriterDeadline : public DdsPublisherTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(WriterDeadline, ComesFromTheLastDeadlineAboveZeroAndNothingElseOfTheList) {
    const auto publisher = make("qos/code", GetParam().qos);
    const auto qos = publisher->writerQos();
    EXPECT_EQ(qos.deadline().period, GetParam().period);
    EXPECT_EQ(qos.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, 1000);
    EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE);
    EXPECT_EQ(qos.reliability().kind, fdds::DataWriterQos().reliability().kind);
}

const fdds::Duration_t kDefaultPeriod = fdds::DataWriterQos().deadline().period;

INSTANTIATE_TEST_SUITE_P(
    DdsPublisher, WriterDeadline,
    ::testing::Values(
        DeadlineCase{"none", {}, kDefaultPeriod},
        DeadlineCase{"hundredMs", {qosOf<dov::kiv::ps::qos::Deadline>(100)}, fdds::Duration_t(0, 100000000u)},
        DeadlineCase{"laterWins",
                     {qosOf<dov::kiv::ps::qos::Deadline>(50), nullptr, qosOf<dov::kiv::ps::qos::Deadline>(2250)},
                     fdds::Duration_t(2, 250000000u)},
        DeadlineCase{"zero", {qosOf<dov::kiv::ps::qos::Deadline>(0)}, kDefaultPeriod},
        DeadlineCase{"negative", {qosOf<dov::kiv::ps::qos::Deadline>(-5)}, kDefaultPeriod},
        DeadlineCase{"latencyOnly", {qosOf<dov::kiv::ps::qos::Latency>(100)}, kDefaultPeriod},
        // Beyond a 32-bit count of milliseconds: a long deadline, not a wrapped short one.
        DeadlineCase{"beyond32Bits", {qosOf<dov::kiv::ps::qos::Deadline>(4294967301L)},
                     fdds::Duration_t(4294967, 301000000u)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DdsBasePubSub, KeepsQoSDurationsBeyond32Bits) {
    const QoSList qos{qosOf<dov::kiv::ps::qos::Latency>(4294967301L)};
    const auto [deadline, latency] =
        ps::DdsBasePubSub<vornif::StartGuidingArgs, impl::StartGuidingArgs>::getDeadlineAndLatencyDuration(qos);
    EXPECT_EQ(latency.count(), 4294967301L);
    EXPECT_EQ(deadline.count(), 0);
}

TEST_F(DdsPublisherTest, TakesTheWriterFromItsProfileWhenALibraryIsNamed) {
    const Kiv::Properties properties{{"dds.qos.profile.file", VORN_DDS_PUBLISHER_PROFILES},
                                     {"dds.qos.profile.library", "vornpub"}};
    const auto publisher = make("qos/profile", {qosOf<dov::kiv::ps::qos::Deadline>(100)}, properties);
    const auto qos = publisher->writerQos();
    EXPECT_EQ(qos.reliability().kind, fdds::BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(qos.history().kind, fdds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, 7);
    EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE);
    EXPECT_EQ(qos.deadline().period, fdds::Duration_t(3, 0));
}

TEST_F(DdsPublisherTest, AWriterProfileThatIsMissingLeavesTheParticipantClean) {
    const Kiv::Properties properties{{"dds.qos.profile.file", VORN_DDS_PUBLISHER_PROFILES},
                                     {"dds.qos.profile.library", "nowriter"}};
    auto participant = domain.participant(properties);
    try {
        make("qos/missing", {}, properties);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create writer with profile:nowriter::writer");
    }
    EXPECT_EQ(participant->lookup_topicdescription("qos/missing"), nullptr);
    expectNothingLeftIn(std::move(participant));
}

TEST_F(DdsPublisherTest, AUriThatIsNoDdsUriCreatesNothing) {
    auto participant = domain.participant();
    EXPECT_THROW(std::make_unique<GuidingPublisher>("zpb.ps://127.0.0.1:5000/topic", QoSList{}, Kiv::Properties{},
                                                    participant, domain.kiv()),
                 dov::kiv::KivException);
    expectNothingLeftIn(std::move(participant));
}

// --- topics

class TopicSharing : public DdsPublisherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TopicSharing, LastsWhileAnyPublisherUsesItWhicheverClosesFirst) {
    const bool creatorFirst = GetParam();
    auto creator = make("shared");
    auto finder = make("shared");
    const auto participant = domain.participant();
    ASSERT_EQ(ps::topicUsers(*participant, "shared"), 2u);
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "shared");

    auto& closing = creatorFirst ? creator : finder;
    auto& staying = creatorFirst ? finder : creator;
    closing->close();
    impl::StartGuidingArgs value;
    value.setForce(true);
    const auto got = publishUntilRead([&] { staying->publish(value, 0ms); }, reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->first.force);
    EXPECT_NE(participant->lookup_topicdescription("shared"), nullptr);

    staying->close();
    EXPECT_EQ(participant->lookup_topicdescription("shared"), nullptr);
    EXPECT_EQ(ps::topicUsers(*participant, "shared"), 0u);
}

INSTANTIATE_TEST_SUITE_P(DdsPublisher, TopicSharing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "creatorFirst" : "finderFirst"; });

TEST_F(DdsPublisherTest, ATopicMadeByOtherCodeIsUsedButNeverDeleted) {
    const auto participant = domain.participant();
    fdds::TypeSupport type(new generated::dds_::vornif::StartGuidingArgsPubSubType());
    ASSERT_EQ(type.register_type(participant.get()), fdds::RETCODE_OK);
    auto* topic = participant->create_topic("foreign", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    ASSERT_NE(topic, nullptr);
    make("foreign")->close();
    EXPECT_EQ(participant->lookup_topicdescription("foreign"), topic);
    EXPECT_EQ(participant->delete_topic(topic), fdds::RETCODE_OK);
}

TEST_F(DdsPublisherTest, ATopicOfAnotherTypeIsRefused) {
    auto guiding = make("typed");
    try {
        std::make_unique<InspectedPublisher<vornif::BlockArgs, impl::BlockArgs>>(
            domain.uri("typed"), QoSList{}, Kiv::Properties{}, domain.participant(), domain.kiv());
        FAIL() << "no exception";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_NE(std::string(e.what()).find("carries type generated::dds_::vornif::StartGuidingArgs"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ps::topicUsers(*domain.participant(), "typed"), 1u);
}

// --- operations

class PublishFailures : public DdsPublisherTest {
protected:
    void SetUp() override {
        uri = domain.uri("failures");
        publisher = factory.getPublisher<vornif::StartGuidingArgs>(uri, {}, {});
    }

    template <typename E>
    std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("another exception: ") + e.what();
        }
        return "no exception";
    }

    dov::kiv::QemFactory factory;
    std::string uri;
    std::unique_ptr<dov::kiv::ps::Publisher<vornif::StartGuidingArgs>> publisher;
    vornif::zpb::StartGuidingArgsImpl foreign;
};

TEST_F(PublishFailures, AreReportedInTheOrderStateTimeoutValue) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.publisher");
    EXPECT_EQ(failure<dov::kiv::KivException>([&] { publisher->publish(foreign, -1ms); }),
              "Negative timeout given to publish Uri:" + uri);
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->publish(foreign, 0ms); }),
              "Data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->publish(1.0, foreign, 0ms); }),
              "Data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL,
                             "Data type for instance or value is incorrect. Not a DDS supported type"));

    publisher->close();
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->publish(foreign, -1ms); }),
              "Entity closed Uri: " + uri);
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->createDataEntity(); }),
              "Entity closed Uri: " + uri);
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->createInstancePublisher(foreign); }),
              "Entity closed Uri: " + uri);
    publisher->close();
}

TEST_F(PublishFailures, InstancesOfAKeylessTypeAreNotCreated) {
    auto key = publisher->createDataEntity();
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { publisher->createInstancePublisher(*key); }),
              "Key instance not created");
    // The topic publisher itself leaves instance publishers to its delegator.
    GuidingPublisher direct(domain.uri("direct"), {}, {}, domain.participant(), domain.kiv());
    EXPECT_EQ(failure<dov::kiv::IllegalStateException>([&] { direct.createInstancePublisher(*key); }),
              "Not implemented");
}

TEST_F(PublishFailures, EntitiesAndTheMiddlewareInstanceOutliveClose) {
    const auto kiv = publisher->getKiv();
    EXPECT_EQ(kiv, factory.getKiv(uri));
    auto entity = publisher->createDataEntity();
    entity->setForce(true);
    publisher->close();
    EXPECT_EQ(publisher->getKiv(), kiv);
    auto other = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("failures/other"), {}, {});
    other->publish(*entity, 0ms);
}

// --- teardown

TEST_F(DdsPublisherTest, CloseWaitsForAcknowledgementsAboutTheConfiguredTime) {
    const Kiv::Properties properties{{"dds.wait_for_ack.timeout_ms", "1500"}};
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("acks"), {}, properties);
    // A reader whose history holds one sample and is never read acknowledges no more.
    fdds::DataReaderQos qos = reliableReaderQos();
    qos.resource_limits().max_samples = 1;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = 1;
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "acks", qos);
    ASSERT_TRUE(reader.waitForWriter());
    std::this_thread::sleep_for(200ms);
    auto entity = publisher->createDataEntity();
    for (int i = 0; i < 5; ++i) {
        publisher->publish(*entity, 0ms);
    }

    dov::kiv::testing::LogCapture log("qem.kiv.dds.publisher");
    const auto start = std::chrono::steady_clock::now();
    publisher->close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "Writer waiting for acknowledgment failed code:"));

    const auto destroyStart = std::chrono::steady_clock::now();
    publisher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroyStart, 1000ms);
}

// The topic publisher reads the property for itself and for the instance publishers made
// through it: a value that is no whole number is told of once.
TEST_F(DdsPublisherTest, ReadsTheAcknowledgementTimeoutOnce) {
    dov::kiv::QemFactory factory;
    dov::kiv::testing::LogCapture log("qem.kiv.common");
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("acks/malformed"), {},
                                                                    {{"dds.wait_for_ack.timeout_ms", "soon"}});
    std::size_t warnings = 0;
    for (const auto& record : log.records()) {
        warnings += record.level == log4cplus::WARN_LOG_LEVEL &&
                    record.message.find("dds.wait_for_ack.timeout_ms") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(DdsPublisherTest, WithoutAnAcknowledgementTimeoutNothingWaits) {
    const Kiv::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("noacks"), {}, properties);
    fdds::DataReaderQos qos = reliableReaderQos();
    qos.resource_limits().max_samples = 1;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = 1;
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "noacks", qos);
    ASSERT_TRUE(reader.waitForWriter());
    auto entity = publisher->createDataEntity();
    for (int i = 0; i < 5; ++i) {
        publisher->publish(*entity, 0ms);
    }
    const auto start = std::chrono::steady_clock::now();
    publisher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(DdsPublisherTest, APublishThatOverlapsCloseEitherWritesOrFailsAsClosed) {
    dov::kiv::QemFactory factory;
    const std::string uri = domain.uri("overlap");
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto entity = publisher->createDataEntity();
    std::atomic<bool> closed{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                try {
                    publisher->publish(*entity, 0ms);
                } catch (const dov::kiv::IllegalStateException& e) {
                    if (!closed.load() || std::string(e.what()) != "Entity closed Uri: " + uri) {
                        ++unexpected;
                    }
                } catch (...) {
                    ++unexpected;
                }
            }
        });
    }
    std::this_thread::sleep_for(5ms);
    closed = true;
    publisher->close();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
}

// Threads that keep publishing do not hold a close back: it returns at once, and every
// publish that starts after it has returned fails as closed.
TEST_F(DdsPublisherTest, CloseReturnsWhileOtherThreadsKeepPublishing) {
    dov::kiv::QemFactory factory;
    const std::string uri = domain.uri("busy");
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto entity = publisher->createDataEntity();
    const auto giveUp = std::chrono::steady_clock::now() + vorn_test::patient(10000ms);
    std::atomic<bool> closeReturned{false};
    std::atomic<int> refused{0};
    std::atomic<int> wroteAfterClose{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < giveUp) {
                const bool after = closeReturned.load();
                try {
                    publisher->publish(*entity, 0ms);
                    wroteAfterClose += after ? 1 : 0;
                } catch (const dov::kiv::IllegalStateException& e) {
                    if (std::string(e.what()) == "Entity closed Uri: " + uri) {
                        ++refused;
                    } else {
                        ++unexpected;
                    }
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    publisher->close();
    const auto took = std::chrono::steady_clock::now() - start;
    closeReturned = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LT(took, vorn_test::patient(2000ms));
    EXPECT_EQ(refused.load(), 4);
    EXPECT_EQ(wroteAfterClose.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
