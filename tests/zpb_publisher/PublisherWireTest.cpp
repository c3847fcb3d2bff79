#include "SampleTopic.hpp"
#include "WireSubscriber.hpp"

#include <kiv/zpb/detail/ps/ZpbPublisherDelegator.hpp>

#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zpbpublishertest {
namespace {

using sampletopic::Sample;
using sampletopic::SampleImpl;
using Delegator = dov::kiv::zpb::detail::ps::ZpbPublisherDelegator<Sample, SampleImpl>;

TEST(PublisherWireTest, PlainSubscriberReceivesTopicFrameHeaderAndEntityBytes) {
    const std::string topic = "/wire/sample";
    auto runtime = dov::kiv::zpb::detail::ZpbKiv::create();
    Delegator publisher("zpb.ps://127.0.0.1:42311" + topic, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{},
                        runtime);
    SampleImpl sample;
    sample.setText("on the wire");
    const uint32_t topicHash = dov::kiv::util::topicNameHash(topic);
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(topicHash);

    const auto frames = publishUntilReceived(publisher, sample, 1234.5, "tcp://127.0.0.1:42311", topicFrame);

    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], topicFrame);
    dov::kiv::zpb::rr::ZpbHeader header;
    ASSERT_TRUE(header.ParsePartialFromString(frames[1]));
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.type_hash(), sampletopic::SAMPLE_TYPE_HASH);
    EXPECT_TRUE(header.has_sequence());
    EXPECT_EQ(header.source_timestamp(), 1234.5);
    EXPECT_FALSE(header.has_trace_context());
    EXPECT_EQ(frames[2], "on the wire");

    publisher.close();
    EXPECT_THROW(publisher.publish(sample, std::chrono::milliseconds(100)), dov::kiv::IllegalStateException);
}


// Publishers of one endpoint, each publishing from a thread of its own, share the endpoint's
// socket: a sample goes onto it from the thread that publishes when the socket is free and
// nothing its publisher published before is still on its way, else through the runtime, after
// those before it. A plain subscriber sees every publisher's samples in the order published,
// whichever way each went, as the publishers switch between the two ways; also while one of
// them is closed, its registration ending as the others send.
struct SharingCase {
    const char* name;
    bool throughInstances;
    bool closeOneMidway;
};

class OneEndpointPublishers : public ::testing::TestWithParam<SharingCase> {};

TEST_P(OneEndpointPublishers, KeepEachOnesOrderAsTheyShareTheSocket) {
    constexpr int PUBLISHERS = 4;
    constexpr int SAMPLES = 3000;
    constexpr int WINDOW = 100;
    const bool throughInstances = GetParam().throughInstances;
    const bool closeOneMidway = GetParam().closeOneMidway;
    const std::string endpoint = "tcp://127.0.0.1:42312";
    auto runtime = dov::kiv::zpb::detail::ZpbKiv::create();
    std::vector<std::unique_ptr<Delegator>> publishers;
    std::vector<std::unique_ptr<dov::kiv::ps::InstancePublisher<Sample>>> targets;
    std::map<std::string, int> topicOf;
    for (int p = 0; p < PUBLISHERS; ++p) {
        const std::string topic = "/order/" + std::to_string(p);
        publishers.push_back(std::make_unique<Delegator>("zpb.ps://127.0.0.1:42312" + topic,
                                                         dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{},
                                                         runtime));
        if (throughInstances) {
            SampleImpl bound;
            targets.push_back(publishers.back()->createInstancePublisher(bound));
        }
        topicOf[dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(topic))] = p;
    }
    const auto target = [&](int p) -> dov::kiv::ps::InstancePublisher<Sample>& {
        return throughInstances ? *targets[p] : static_cast<dov::kiv::ps::InstancePublisher<Sample>&>(*publishers[p]);
    };

    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::rcvhwm, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.connect(endpoint);
    // Each publisher's numbers in the order they arrived, and how many arrived.
    std::vector<std::vector<int>> arrived(PUBLISHERS);
    std::vector<std::atomic<int>> progress(PUBLISHERS);
    const auto receive = [&](std::chrono::milliseconds wait) {
        zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0) {
            return false;
        }
        std::vector<std::string> frames;
        zmq::message_t frame;
        do {
            (void)subscriber.recv(frame);
            frames.push_back(frame.to_string());
        } while (frame.more());
        const auto found = topicOf.find(frames.front());
        if (frames.size() == 3 && found != topicOf.end() && frames[2] != "warm-up") {
            arrived[found->second].push_back(std::stoi(frames[2]));
            ++progress[found->second];
        }
        return true;
    };
    // The subscription reaches the publishing side a moment after the connection.
    SampleImpl warmUp;
    warmUp.setText("warm-up");
    bool heard = false;
    for (int attempt = 0; attempt < 200 && !heard; ++attempt) {
        target(0).publish(warmUp, std::chrono::milliseconds(1000));
        heard = receive(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(heard);
    while (receive(std::chrono::milliseconds(100))) {
    }

    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < PUBLISHERS; ++p) {
        threads.emplace_back([&, p] {
            SampleImpl sample;
            try {
                for (int i = 0; i < SAMPLES; ++i) {
                    // A PUB drops what a subscriber's queue cannot hold, which it learns to be
                    // free again only now and then: a window of samples in flight keeps all
                    // four far below its bound, waiting a while at most for a sample lost anyway.
                    const auto stalled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                    while (i - progress[p].load() > WINDOW && std::chrono::steady_clock::now() < stalled) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    sample.setText(std::to_string(i));
                    target(p).publish(sample, std::chrono::milliseconds(5000));
                }
            } catch (const dov::kiv::IllegalStateException&) {
                // The one closed midway refuses what comes after its close.
                failed.store(failed.load() || p != 0 || !closed.load());
            } catch (const std::exception&) {
                failed.store(true);
            }
            ++finished;
        });
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto allLast = [&] {
        for (std::size_t p = closeOneMidway ? 1 : 0; p < arrived.size(); ++p) {
            if (arrived[p].empty() || arrived[p].back() != SAMPLES - 1) {
                return false;
            }
        }
        return true;
    };
    // Until every publisher's last sample came, or a second passed in silence after the last
    // publish.
    for (int quiet = 0; !allLast() && quiet < 10 && std::chrono::steady_clock::now() < giveUp;) {
        quiet = receive(std::chrono::milliseconds(100)) || finished.load() < PUBLISHERS ? 0 : quiet + 1;
        if (closeOneMidway && !closed.load() && arrived[0].size() >= SAMPLES / 10) {
            closed.store(true);
            publishers[0]->close();
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed.load());
    for (int p = 0; p < PUBLISHERS; ++p) {
        ASSERT_FALSE(arrived[p].empty()) << "publisher " << p;
        // Whatever a PUB drops, it never reorders.
        for (std::size_t n = 1; n < arrived[p].size(); ++n) {
            ASSERT_LT(arrived[p][n - 1], arrived[p][n]) << "publisher " << p << ", sample " << n;
        }
    }
    targets.clear();
    for (auto& publisher : publishers) {
        publisher->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneEndpointPublishers,
                         ::testing::Values(SharingCase{"Publishers", false, false},
                                           SharingCase{"InstancePublishers", true, false},
                                           SharingCase{"PublishersOneClosedMidway", false, true},
                                           SharingCase{"InstancePublishersOneClosedMidway", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zpbpublishertest
