#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>

#include <functional>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail {

// What a server asks of the zpb runtime: its ROUTER bound and given back, and the thread that
// serves it. The runtime's other halves (ZpbKiv) are none of the server's business.
class ServingRuntime {
public:
    // Binds a ROUTER at endpoint; REGISTERED hands it over, POLLER_READABLE follows while requests wait.
    virtual void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) = 0;
    // As above, with the server's properties ("zpb.maxMessageSize" bounds the requests).
    virtual void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                                const Kiv::Properties& properties) = 0;
    virtual void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) = 0;
    // As above, waiting for the serving thread until `until` at the latest, as a publisher's does.
    virtual void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                                  const util::Deadline& until) = 0;

    // Runs task on the thread that serves the servers' sockets and delivers their events: at once
    // when called there, else soon.
    virtual void postServing(std::function<void()> task) = 0;
    virtual bool onServingThread() const = 0;

protected:
    ~ServingRuntime() = default;
};

} // namespace dov::kiv::zpb::detail
