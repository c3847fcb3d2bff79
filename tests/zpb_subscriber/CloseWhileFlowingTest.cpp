#include "LoopbackFixture.hpp"

#include <VornifZpbEntityCases.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>

#include <atomic>
#include <thread>

namespace zpbsubscribertest {
namespace {

using FlowingType = vornif::VornStatusTel;
using Millis = std::chrono::milliseconds;

// Publishes without pause on its own thread while it lives.
class Flow {
public:
    Flow(dov::kiv::QemFactory& factory, const std::string& uri)
        : publisher(factory.getPublisher<FlowingType>(uri, {}, {})) {
        sample = publisher->createDataEntity();
        zpb_entities::EntityCase<FlowingType>::fill(*sample, 1);
        thread = std::thread([this] {
            while (!stop.load()) {
                try {
                    publisher->publish(*sample, Millis(100));
                    ++published;
                } catch (const dov::kiv::TimeoutException&) {
                    // A machine slow enough (a sanitizer build under load) misses the bound
                    // now and then; the flow goes on with the next sample.
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Flow() {
        stop.store(true);
        thread.join();
        publisher->close();
    }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    std::atomic<long> published{0};

private:
    std::unique_ptr<dov::kiv::ps::Publisher<FlowingType>> publisher;
    std::shared_ptr<FlowingType> sample;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Subscribers come and go while samples arrive: each is closed, or simply destroyed, in the
// middle of the flow, with an asynchronous subscription running callbacks on the runtime's
// thread. A closed subscriber's callbacks stop; a handle may outlive its subscriber.
TEST(CloseWhileFlowingTest, SubscribersCloseAndDieMidStream) {
    dov::kiv::QemFactory factory;
    const std::string uri = loopbackUri(47301, "/flow/status");
    Flow flow(factory, uri);

    for (int round = 0; round < 12; ++round) {
        auto subscriber = factory.getSubscriber<FlowingType>(uri, {}, {});
        auto mrv = factory.getMrvSubscriber<FlowingType>(uri, {}, {});
        // Shared with the callback, which the runtime's thread may still be running when a
        // destroyed subscriber's last reference goes there.
        auto delivered = std::make_shared<std::atomic<long>>(0);
        auto subscription =
            subscriber->subscribeAsync(dov::kiv::ps::DataEventFilter<FlowingType>{},
                                       [delivered](dov::kiv::ps::Subscriber<FlowingType>&,
                                                   const dov::kiv::ps::DataEvent<FlowingType>&) { ++*delivered; });
        ASSERT_TRUE(eventually([&] { return delivered->load() > 3; })) << "round " << round;

        switch (round % 3) {
        case 0: {
            subscriber->close();
            mrv->close();
            const long atClose = delivered->load();
            std::this_thread::sleep_for(Millis(30));
            EXPECT_EQ(delivered->load(), atClose);
            EXPECT_THROW(mrv->readMostRecent(Millis(0)), dov::kiv::IllegalStateException);
            break;
        }
        case 1:
            // Destroyed open, on this thread, while the runtime may be delivering to it.
            subscriber.reset();
            mrv.reset();
            break;
        default:
            // The subscription handle outlives its subscriber and is closed afterwards.
            subscriber.reset();
            subscription->close();
            break;
        }
        subscription.reset();
    }
    EXPECT_GT(flow.published.load(), 0);
}

} // namespace
} // namespace zpbsubscribertest
