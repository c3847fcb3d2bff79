#pragma once

#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dov::kiv::testing {

using zpb::detail::EventsHandler;
using zpb::detail::ZpbKivEvent;

// When the fake answers a registration or unregistration: within the call, from another
// thread after a delay, or not at all.
enum class EventMode { Synchronous, Later, Never };

// A stand-in for the zpb runtime that records every call and fires events on demand, for
// the tests of publishers, subscribers and clients. It runs no poller thread.
//
// Subscribers and clients receive with REGISTERED one end of an inproc PAIR; the test
// writes frames into the other end (peer) and fires POLLER_READABLE. DEALERs from
// createDealer are connected to a ROUTER of the fake, so that the test can read what an
// entity sent (receiveFromDealers).
class FakeZpbKiv : public zpb::detail::ZpbKiv {
public:
    struct Registration {
        std::string operation;   // "registerPublisher", "unregisterSubscriber", ...
        std::string first;       // endpoint, uri or identity, as the call's first string
        std::string second;      // identity, topic frame or uri, as the call's second string
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;  // handed over (register) or given (unregister)
        std::shared_ptr<zmq::socket_t> peer;    // test end of the socket handed over
    };

    FakeZpbKiv();
    ~FakeZpbKiv() override;

    void setRegisterMode(EventMode mode) { m_registerMode = mode; }
    void setUnregisterMode(EventMode mode) { m_unregisterMode = mode; }
    void setLaterDelay(std::chrono::milliseconds delay) { m_laterDelay = delay; }

    std::vector<Registration> calls() const;
    std::size_t count(const std::string& operation) const;
    // The last register* call.
    Registration lastRegistration() const;

    // Fires the event at the handler of the last register* call, with its socket.
    void fire(ZpbKivEvent event);
    void fire(const Registration& registration, ZpbKivEvent event);

    // One message the entities' DEALERs sent: routing identity first, then the frames.
    bool receiveFromDealers(std::vector<std::string>& frames,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

    zmq::context_t& context() { return m_context; }

    std::unique_ptr<zmq::socket_t> createDealer() override;
    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           std::weak_ptr<EventsHandler>& handler, const Properties& properties) override;
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler) override;
    // The fake answers at once, later or never as it is told, whatever the caller's bound or
    // properties; the forms that give them are recorded as the plain ones.
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler, const util::Deadline&) override {
        unregisterPublisher(endpoint, identity, handler);
    }
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler) override;
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler, const Properties&) override {
        registerSubscriber(uri, topicIdFrame, handler);
    }
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) override;
    void registerClient(const std::string& identity, const std::string& uri, std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties) override;
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                          std::shared_ptr<zmq::socket_t>& socket) override;
    // The fake knows no publisher's endpoint socket: every sample goes through the publisher's
    // DEALER, where receiveFromDealers finds it.
    std::shared_ptr<DirectPublish> directPublish(const std::string&) override { return nullptr; }
    // The fake knows no client's network socket: every request goes through the client's
    // DEALER, where receiveFromDealers finds it.
    RequestSend sendRequest(const std::string&, const std::string&, const std::string&, zmq::message_t&,
                            bool) override {
        return RequestSend::UNAVAILABLE;
    }
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override;
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                        const Properties&) override {
        registerServer(endpoint, handler);
    }
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override;
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                          const util::Deadline&) override {
        unregisterServer(endpoint, handler);
    }
    // Runs the task at once on the calling thread.
    void postPolling(std::function<void()> task) override;
    // True while the fake delivers an event.
    bool onPollerThread() const override;

private:
    void record(Registration registration, bool withSocket, ZpbKivEvent answer, EventMode mode);
    void answer(Registration registration, ZpbKivEvent event, EventMode mode);

    zmq::context_t m_context;
    zmq::socket_t m_router;
    std::string m_routerAddress;
    unsigned m_dealers = 0;
    unsigned m_pairs = 0;
    EventMode m_registerMode = EventMode::Synchronous;
    EventMode m_unregisterMode = EventMode::Synchronous;
    std::chrono::milliseconds m_laterDelay{50};
    mutable std::mutex m_mutex;
    std::vector<Registration> m_calls;
    std::vector<std::thread> m_later;
};

} // namespace dov::kiv::testing
