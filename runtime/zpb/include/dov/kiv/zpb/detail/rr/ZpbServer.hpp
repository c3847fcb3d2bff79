#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Refusals.hpp>
#include <dov/kiv/zpb/detail/Registration.hpp>
#include <dov/kiv/zpb/detail/ServingRuntime.hpp>
#include <dov/kiv/zpb/detail/rr/ServingExecutor.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zmq {
class socket_t;
}

namespace dov::kiv::zpb::detail::rr {

class ZpbRrEntity;

// Serves the services registered with it on one endpoint ("tcp://host:port"). Requests are
// routed to a service by the topic hash of their first frame, which clients compute from
// their URI's path: the service name is that path ("VornCmds" and "/VornCmds" name the same
// service). Requests are handled, and replies sent, on the runtime's serving thread.
class ZpbServer : public dov::kiv::rr::Server,
                  public EventsHandler,
                  public std::enable_shared_from_this<ZpbServer> {
public:
    // `runtime` serves it; `kiv`: the handle that the services registered with it keep.
    ZpbServer(const std::string& endpoint, std::shared_ptr<ServingRuntime> runtime, std::shared_ptr<Kiv> kiv,
              Kiv::Properties properties);
    ~ZpbServer() override;

    // Binds the endpoint; throws KivException when the endpoint cannot be bound, or the runtime
    // does not confirm in time.
    void start();
    // Withdraws the server from the runtime and returns once its endpoint is free; requests are
    // no longer served. Run by the destructor when nobody ran it.
    void stop();

    // Keeps the entity and hands it every request for `name`. Replaces an earlier
    // registration of the same name.
    void registerService(const std::string& name, std::shared_ptr<ZpbRrEntity>& entity);
    // Registers through the binding library's entry point for the servant's interface.
    void registerService(const std::string& serviceName, const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                         const std::string& libraryName, const std::string& name) override;

    // Sends the reply to the requester the three strings identify (as given to processRequest).
    // May be called from any thread; off the serving thread the send is handed to it.
    void sendReply(zmq::socket_t& socket, const std::string& route, const std::string& topicFrame,
                   const std::string& replyHeader, const std::string& bytes);

    // Where reply continuations run; shared by those still to come when the server goes.
    ServingExecutor& servingExecutor() { return *m_pool; }
    std::shared_ptr<ServingExecutor> sharedServingExecutor() const { return m_pool; }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override;

    const std::string& endpoint() const { return m_endpoint; }
    // The bound of a request, all its frames together ("zpb.maxMessageSize"; -1: no bound
    // beyond the parser's own).
    int64_t maxMessageSize() const { return m_maxMessageSize; }

    static std::string normalizeServiceName(const std::string& name);

private:
    // Serves the next request; false when none waited.
    bool handleRequest(zmq::socket_t& socket);
    // Logs a dropped request at WARN, holding back repetitions of the kind from the same peer;
    // text() makes the record.
    template <typename Text>
    void warn(const std::string& peer, const char* kind, Text&& text);
    // The judge of the requests the server refuses.
    RefusalJudge refusals();

    const std::string m_endpoint;
    std::shared_ptr<ServingRuntime> m_runtime;
    // The handle registrations keep by address; lives as long as the server.
    std::shared_ptr<Kiv> m_kiv;
    const Kiv::Properties m_properties;
    const int64_t m_maxMessageSize;
    log4cplus::Logger m_logger;
    util::LogThrottle m_throttle;
    std::shared_ptr<ServingExecutor> m_pool;

    std::mutex m_servicesMutex;
    std::map<uint32_t, std::shared_ptr<ZpbRrEntity>> m_services;

    // The bound socket comes and goes with the registration.
    Registration m_registration;
    std::atomic<bool> m_stopped{false};
};

} // namespace dov::kiv::zpb::detail::rr
