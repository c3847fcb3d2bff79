/*
 * Passes the data notices of a DDS reader on to a dispatch queue, which start gives its target and
 * stop ends. Missed deadlines and incompatible QoS are only logged.
 */
#include "DispatchPool.hpp"

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::dds::detail::ps {

SubscriptionReaderListener::SubscriptionReaderListener()
    : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), queue(std::make_shared<DispatchQueue>(logger)) {}

// Stops the queue again even when stop() was called before.
SubscriptionReaderListener::~SubscriptionReaderListener() {
    stop();
}

void SubscriptionReaderListener::start(const std::shared_ptr<DispatchTarget>& target) { queue->start(target); }

void SubscriptionReaderListener::stop() noexcept { queue->stop(); }

// Only the fact that data arrived is passed on; no sample is taken in this callback.
void SubscriptionReaderListener::on_data_available(eprosima::fastdds::dds::DataReader*) { queue->notice(); }

void SubscriptionReaderListener::on_requested_deadline_missed(
    eprosima::fastdds::dds::DataReader*, const eprosima::fastdds::dds::RequestedDeadlineMissedStatus&) {
    LOG4CPLUS_WARN(logger, "on_requested_deadline_missed");
}

void SubscriptionReaderListener::on_requested_incompatible_qos(
    eprosima::fastdds::dds::DataReader*, const eprosima::fastdds::dds::RequestedIncompatibleQosStatus&) {
    LOG4CPLUS_WARN(logger, "Requested incompatible QoS ");
}

} // namespace dov::kiv::dds::detail::ps
