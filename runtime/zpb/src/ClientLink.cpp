#include "ClientLink.hpp"

#include "RuntimeLogger.hpp"

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::zpb::detail::runtime {

bool sendHandedOver(ClientLink& link) {
    link.outgoing.store(false);
    std::lock_guard<std::recursive_mutex> lock(link.mutex);
    std::deque<OutgoingRequest> requests;
    {
        std::lock_guard<std::mutex> outboxLock(link.outboxMutex);
        if (link.closed.load() || link.outbox.empty()) {
            return false;
        }
        requests.swap(link.outbox);
    }
    bool sent = false;
    try {
        while (!requests.empty()) {
            OutgoingRequest& request = requests.front();
            if (!sendRequestFrames(*link.network, request.topicFrame, request.header, request.payload)) {
                break;
            }
            requests.pop_front();
            sent = true;
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger(), "Sending a request failed: code:" << e.num() << " msg:" << e.what());
        requests.pop_front();
    }
    if (!requests.empty()) {
        std::lock_guard<std::mutex> outboxLock(link.outboxMutex);
        while (!requests.empty()) {
            link.outbox.push_front(std::move(requests.back()));
            requests.pop_back();
        }
    }
    return sent;
}

} // namespace dov::kiv::zpb::detail::runtime
