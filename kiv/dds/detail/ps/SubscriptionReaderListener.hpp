#pragma once

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include <log4cplus/logger.h>

#include <memory>

namespace dov::kiv::dds::detail::ps {

// What a dispatch serves: the subscription manager of one subscriber, whose onDataAvailable
// takes the samples that arrived and runs the callbacks.
class DispatchTarget {
public:
    // Out of line, in the core: the class's type identity is the core's alone, also in a build
    // that checks the dynamic types of calls.
    virtual ~DispatchTarget();
    virtual void onDataAvailable() = 0;
};

class DispatchQueue;

// The reader listener of a DDS subscriber, whose notices run the dispatches to its
// asynchronous and notifier subscriptions on the process's dispatch pool. Fast DDS calls the
// listener with the reader's lock held, and on the writer's own thread (inside its write,
// under the writer's lock) when the writer is in the same process: a callback run there that
// publishes, on any thread, would take those locks in the opposite order to a write of another
// thread. So the listener only puts the subscriber's dispatch queue in line, and every callback
// runs on a worker of the pool, holding no lock of Fast DDS or of the binding.
//
// The dispatches start with the first asynchronous or notifier registration and end with the
// subscriber's close, which waits for a dispatch under way unless it is made from a callback.
// The listener is made before the DataReader and kept by the reader's deleter, so that it
// outlives the reader whatever Fast DDS's threads still hold; a dispatch keeps what it uses,
// so that a callback may close or drop the subscriber it serves.
class SubscriptionReaderListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    SubscriptionReaderListener();
    ~SubscriptionReaderListener() override;

    SubscriptionReaderListener(const SubscriptionReaderListener&) = delete;
    SubscriptionReaderListener& operator=(const SubscriptionReaderListener&) = delete;

    // Starts the dispatches to `target`, unless they run already or have been stopped; throws,
    // with nothing started, when the pool can make no worker.
    void start(const std::shared_ptr<DispatchTarget>& target);

    // Ends the dispatches; see DispatchQueue::stop.
    void stop() noexcept;

    // Runs on Fast DDS's threads, under the reader's lock (and the writer's, in process).
    void on_data_available(eprosima::fastdds::dds::DataReader*) override;

    void on_requested_deadline_missed(eprosima::fastdds::dds::DataReader*,
                                      const eprosima::fastdds::dds::RequestedDeadlineMissedStatus&) override;
    void on_requested_incompatible_qos(eprosima::fastdds::dds::DataReader*,
                                       const eprosima::fastdds::dds::RequestedIncompatibleQosStatus&) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus&) override {}
    void on_liveliness_changed(eprosima::fastdds::dds::DataReader*,
                               const eprosima::fastdds::dds::LivelinessChangedStatus&) override {}
    void on_sample_rejected(eprosima::fastdds::dds::DataReader*,
                            const eprosima::fastdds::dds::SampleRejectedStatus&) override {}
    void on_sample_lost(eprosima::fastdds::dds::DataReader*, const eprosima::fastdds::dds::SampleLostStatus&) override {}

private:
    log4cplus::Logger logger;
    const std::shared_ptr<DispatchQueue> queue;
};

} // namespace dov::kiv::dds::detail::ps
