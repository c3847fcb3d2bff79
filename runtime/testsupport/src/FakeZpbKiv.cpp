/*
 * Plays the zpb runtime for tests by turning each register or unregister call into a stored record
 * and an event for the caller's handler. The calls meet in record, which builds a socket pair
 * where one is wanted, stores the call and passes it to answer, which fires now, later or not at
 * all. Traffic the other way, from the DEALERs, gathers at one ROUTER that receiveFromDealers
 * reads. m_mutex guards the records, the counters and the thread list, and is not held while a
 * handler runs, because a handler may call back into the fake.
 */
#include <dov/kiv/testing/FakeZpbKiv.hpp>

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <algorithm>
#include <atomic>

namespace dov::kiv::testing {
namespace {
// Per thread, so onPollerThread is true only on the thread that is inside fire, not on others
// running beside it.
thread_local bool delivering = false;
std::atomic<unsigned> fakes{0};
} // namespace

FakeZpbKiv::FakeZpbKiv()
    : m_router(m_context, zmq::socket_type::router),
      m_routerAddress("inproc://fake-zpb-kiv-" + std::to_string(fakes++)) {
    // Without linger, unsent messages cannot hold up the end of the context, which waits for its
    // sockets.
    m_router.set(zmq::sockopt::linger, 0);
    m_router.bind(m_routerAddress);
}

FakeZpbKiv::~FakeZpbKiv() {
    std::vector<std::thread> later;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are taken out under the lock but joined without it: a handler they run may
        // need m_mutex to call the fake, and joining with it held would deadlock.
        later.swap(m_later);
    }
    // The last share of the fake may go with a handler that one of its own threads let go of:
    // that thread is finishing this call and cannot be joined by it.
    for (auto& thread : later) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closing here also closes the sockets for entities that still share them, so that the context
    // can end. A socket may stand in two records, its registration's and its unregistration's; a
    // second close() does nothing.
    for (auto& call : m_calls) {
        if (call.peer) {
            call.peer->close();
        }
        if (call.socket) {
            call.socket->close();
        }
    }
    m_router.close();
}

std::vector<FakeZpbKiv::Registration> FakeZpbKiv::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::size_t FakeZpbKiv::count(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& call : m_calls) {
        n += call.operation == operation ? 1 : 0;
    }
    return n;
}

FakeZpbKiv::Registration FakeZpbKiv::lastRegistration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        // Matches at position 0 only, so "unregisterClient", which holds "register" at position 2,
        // is passed over.
        if (it->operation.rfind("register", 0) == 0) {
            return *it;
        }
    }
    // The empty record has no handler, so firing at it does nothing.
    return {};
}

void FakeZpbKiv::fire(ZpbKivEvent event) {
    fire(lastRegistration(), event);
}

void FakeZpbKiv::fire(const Registration& registration, ZpbKivEvent event) {
    // The record holds the handler weakly; this share keeps it alive through the call, and a
    // handler already gone gets no event.
    auto handler = registration.handler.lock();
    if (!handler) {
        return;
    }
    // Null for publishers and for unregisterServer, whose records carry no socket.
    auto socket = registration.socket;
    // Events can nest, as when a handler unregisters in Synchronous mode. Restoring the former
    // value keeps the flag set for the rest of the outer event.
    const bool outer = delivering;
    delivering = true;
    handler->events(socket, event);
    delivering = outer;
}

// Reads m_router without a lock, and ZeroMQ sockets are not thread safe, so one thread at a time
// may call this. False means that nothing came in time, and frames is then empty.
bool FakeZpbKiv::receiveFromDealers(std::vector<std::string>& frames, std::chrono::milliseconds wait) {
    using zpb::detail::retryOnEintr;
    frames.clear();
    const auto deadline = util::Deadline::after(wait);
    zmq::pollitem_t item{m_router.handle(), 0, ZMQ_POLLIN, 0};
    // A signal cuts the wait short; it goes on for what is left of it.
    const int ready = retryOnEintr([&] {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0.
        return zmq::poll(&item, 1, std::chrono::ceil<std::chrono::milliseconds>(deadline.left()));
    });
    if (ready == 0) {
        return false;
    }
    do {
        zmq::message_t part;
        // Does not block: ZeroMQ delivers the parts of a message together, so the rest is there
        // once the first is.
        if (!retryOnEintr([&] { return m_router.recv(part, zmq::recv_flags::dontwait); })) {
            break;
        }
        frames.push_back(part.to_string());
    } while (retryOnEintr([&] { return m_router.get(zmq::sockopt::rcvmore); }));
    return !frames.empty();
}

std::unique_ptr<zmq::socket_t> FakeZpbKiv::createDealer() {
    auto socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::linger, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Must precede connect, as ZeroMQ applies a routing id only to later connections. The ROUTER
    // puts it before each message, so "fake-0" is the first frame from the first DEALER.
    socket->set(zmq::sockopt::routing_id, "fake-" + std::to_string(m_dealers++));
    socket->connect(m_routerAddress);
    return socket;
}

void FakeZpbKiv::record(Registration registration, bool withSocket, ZpbKivEvent event, EventMode mode) {
    if (withSocket) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string address = m_routerAddress + "-pair-" + std::to_string(m_pairs++);
        // The test's end stays in the record as peer, while the entity gets the connected end with
        // its event.
        registration.peer = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
        registration.peer->set(zmq::sockopt::linger, 0);
        registration.peer->bind(address);
        registration.socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
        registration.socket->set(zmq::sockopt::linger, 0);
        registration.socket->connect(address);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the answer, so that a handler or test reacting to the event already finds
        // the call in calls().
        m_calls.push_back(registration);
    }
    // The lock is released by now: m_mutex is not recursive, and both a handler calling back and
    // the Later case take it.
    answer(registration, event, mode);
}

void FakeZpbKiv::answer(Registration registration, ZpbKivEvent event, EventMode mode) {
    switch (mode) {
    case EventMode::Synchronous:
        fire(registration, event);
        break;
    case EventMode::Later: {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread gets its own copy of the record, which does not keep the handler alive. It
        // uses this, which stays valid because the destructor joins it.
        m_later.emplace_back([this, registration, event] {
            std::this_thread::sleep_for(m_laterDelay);
            fire(registration, event);
        });
        break;
    }
    case EventMode::Never:
        break;
    }
}

void FakeZpbKiv::registerPublisher(const std::string& endpoint, const std::string& identity,
                                   std::weak_ptr<EventsHandler>& handler, const Properties&) {
    // No socket pair: a publisher sends through its DEALER, so REGISTERED comes with a null
    // socket.
    record({"registerPublisher", endpoint, identity, handler, nullptr, nullptr}, false, zpb::detail::REGISTERED,
           m_registerMode);
}

void FakeZpbKiv::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                     std::weak_ptr<EventsHandler>& handler) {
    record({"unregisterPublisher", endpoint, identity, handler, nullptr, nullptr}, false, zpb::detail::UNREGISTERED,
           m_unregisterMode);
}

void FakeZpbKiv::registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                                    std::weak_ptr<EventsHandler>& handler) {
    record({"registerSubscriber", uri, topicIdFrame, handler, nullptr, nullptr}, true, zpb::detail::REGISTERED,
           m_registerMode);
}

void FakeZpbKiv::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) {
    // Records the socket the caller gives back, and UNREGISTERED carries that same one.
    record({"unregisterSubscriber", "", "", handler, socket, nullptr}, false, zpb::detail::UNREGISTERED,
           m_unregisterMode);
}

void FakeZpbKiv::registerClient(const std::string& identity, const std::string& uri,
                                std::weak_ptr<EventsHandler>& handler, const Properties&) {
    record({"registerClient", identity, uri, handler, nullptr, nullptr}, true, zpb::detail::REGISTERED,
           m_registerMode);
}

void FakeZpbKiv::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                                  std::shared_ptr<zmq::socket_t>& socket) {
    record({"unregisterClient", identity, "", handler, socket, nullptr}, false, zpb::detail::UNREGISTERED,
           m_unregisterMode);
}

void FakeZpbKiv::registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) {
    record({"registerServer", endpoint, "", handler, nullptr, nullptr}, true, zpb::detail::REGISTERED,
           m_registerMode);
}

void FakeZpbKiv::unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) {
    record({"unregisterServer", endpoint, "", handler, nullptr, nullptr}, false, zpb::detail::UNREGISTERED,
           m_unregisterMode);
}

void FakeZpbKiv::postPolling(std::function<void()> task) {
    // Leaves the delivering flag alone, so the task sees onPollerThread() true only when posted
    // from inside an event.
    task();
}

bool FakeZpbKiv::onPollerThread() const {
    return delivering;
}

} // namespace dov::kiv::testing
