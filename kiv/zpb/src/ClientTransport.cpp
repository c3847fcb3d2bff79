// The transport of a zpb command client: its socket and registration with the runtime, its
// state, its connection and listeners, and the runtime's events.
#include "ClientTransport.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <network/uri.hpp>
#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

// Leaves the client in STATE_NEW and unregistered: registration needs shared_from_this(), which
// does not work until a shared_ptr owns the object, so init() does that part. The initialiser of
// m_replies uses m_maxMessageSize, m_logger and m_throttle, so these must stay declared before it
// in the class.
ClientTransport::ClientTransport(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                                 const std::shared_ptr<ZpbKiv>& zpbKiv, std::shared_ptr<ClientLoop> loop,
                                 uint32_t typeHash, ReplyType replyType)
    : m_uri(uri), m_qos(qos), m_properties(properties), m_zpbKiv(zpbKiv), m_loop(std::move(loop)),
      m_typeHash(typeHash), m_logger(log4cplus::Logger::getInstance("qem.kiv.zpb.client")),
      m_listeners(std::make_shared<NotificationQueue>()),
      m_maxMessageSize(maxMessageSize(properties)), m_replies(replyType, m_maxMessageSize, m_logger, m_throttle) {
    checkZpbUri(uri, true, false);
    m_sendSocket = std::shared_ptr<zmq::socket_t>(m_zpbKiv->createDealer());
    m_identity = getSocketIdentity(*m_sendSocket);
    const std::string topicName(network::uri(uri).path());
    const uint32_t topicHash = util::topicNameHash(topicName);
    m_topicIdFrame = createFrame0(topicHash);
    m_endpoint = zpbEndpoint(network::uri(uri));
    // Serialised once, since a heartbeat carries no sequence, type hash or trace context:
    // sendHeartbeat() puts the same bytes behind the topic frame every time.
    dov::kiv::zpb::rr::ZpbHeader().SerializePartialToString(&m_heartbeatHeader);
    // The list is read once: the call time-out here, the synchronous client's wait from it.
    m_replyTime = util::getReplyTimeQoS(qos);
    m_callTimeout = callTimeout(m_replyTime, properties);
    LOG4CPLUS_TRACE(m_logger, "ClientAsyncImpl topicName:" << topicName << " topicIdHash:" << topicHash
                                                           << " topicIdFrame:" << util::hexStr(m_topicIdFrame)
                                                           << "Call timeout in milliseconds:" << m_callTimeout);
}

// Closes a transport that was not closed before, also one whose init() failed. m_destroying is set
// first because shared_from_this() throws once the last shared_ptr is gone; close() then withdraws
// without a handler to answer to. Exceptions are caught here, since one that left a destructor
// would end the process.
ClientTransport::~ClientTransport() {
    if (m_state.load() != STATE_CLOSED) {
        m_destroying = true;
        try {
            close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Closing ClientAsync failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, "Closing ClientAsync failed");
        }
    }
}

void ClientTransport::init() {
    LOG4CPLUS_TRACE(m_logger, "Register ClientAsyncImpl with KIV ");
    // The runtime's refusal, which says why, passes as it is.
    m_registration.enrol(
        std::static_pointer_cast<EventsHandler>(shared_from_this()),
        [this](std::weak_ptr<EventsHandler>& handler) {
            m_zpbKiv->registerClient(getSocketIdentity(*m_sendSocket), m_uri, handler, m_properties);
        },
        m_logger, "ClientAsyncImpl did not receive registered event");
    // Set before the watchdog starts, because watch() loops while the state is INITIALIZED and
    // would otherwise return at once. When enrol throws, the state stays NEW: checkState() then
    // refuses calls, and the destructor still runs close().
    m_state = STATE_INITIALIZED;
    if (m_callTimeout != util::NO_REPLY_TIME) {
        m_watchdog = std::async(std::launch::async, [this] { watch(); });
    }
}

std::shared_ptr<Kiv> ClientTransport::getKiv() const { return m_zpbKiv; }

// Testing m_connected and storing the promise happen under the lock that the CONNECTED event takes
// too, so a connection made between the two cannot be missed and leave the future pending. The
// closed client is tested for again under that lock, as endWaits() may have run since
// checkState().
boost::future<void> ClientTransport::asyncConnect() {
    checkState();
    return m_calls.withLock([this](bool refusing) {
        if (refusing) {
            LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        if (m_connectPromise) {
            LOG4CPLUS_WARN(m_logger, "Connect called with already set promise");
            throw KivException("Connect called with already set promise");
        }
        auto promise = std::make_unique<boost::promise<void>>();
        auto future = promise->get_future();
        if (m_connected) {
            promise->set_value();
        } else {
            m_connectPromise = std::move(promise);
        }
        return future;
    });
}

dov::kiv::rr::ListenerRegistration ClientTransport::registerConnectionListener(std::function<void(bool)> listener) {
    return dov::kiv::rr::ListenerRegistration(m_listeners->add(std::move(listener)));
}

// Withdraws from the runtime, then fails what still waits, then joins the watchdog. endWaits() has
// to come before watchdog.get(): the watchdog loops for as long as the state is INITIALIZED, so
// get() would otherwise not return.
void ClientTransport::close() {
    std::shared_ptr<zmq::socket_t> receiveSocket = m_registration.socket();
    if (receiveSocket) {
        const std::string identity = getSocketIdentity(*m_sendSocket);
        // The runtime delivers UNREGISTERED on its own thread: waiting for it there, or
        // from a destructor, would only run into the deadline.
        std::weak_ptr<EventsHandler> handler;
        if (!m_destroying && !m_zpbKiv->onPollerThread()) {
            handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
        }
        m_registration.withdraw(handler, [&](std::weak_ptr<EventsHandler>& answered, const util::Deadline&) {
            m_zpbKiv->unregisterClient(identity, answered, receiveSocket);
        });
    }
    endWaits();
    if (m_watchdog.valid()) {
        auto watchdog = std::move(m_watchdog);
        watchdog.get();
    }
    m_listeners->clear();
}

void ClientTransport::endWaits() {
    // From here on no request joins the table: one that a racing call would add after the
    // cancellation would never be answered, and its caller would be left with a broken
    // promise instead of a middleware exception.
    m_calls.cancelAll(true, [this](bool) {
        if (m_connectPromise) {
            m_connectPromise->set_exception(boost::copy_exception(IllegalStateException("ClientAsync closed")));
            m_connectPromise.reset();
        }
    });
    // The state changes before the sleep is ended, so that the watchdog, once woken, finds CLOSED
    // and leaves its loop instead of sweeping again.
    m_state = STATE_CLOSED;
    m_watchdogSleeps.close();
}

// The result matters to a caller that reads on: for POLLER_READABLE it is false once nothing more
// was found on the socket, while the other events yield true. The listeners are told after the
// pending calls' lock has been released, so that one of them may call asyncConnect(), which takes
// it.
bool ClientTransport::events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    LOG4CPLUS_TRACE(m_logger, eventName(event) << " event received for ClientAsync ");
    switch (event) {
    case POLLER_READABLE:
        return readReplies();
    case REGISTERED:
        m_registration.registered(socket);
        break;
    case UNREGISTERED:
        m_registration.unregistered();
        break;
    case CONNECTED:
        m_calls.withLock([this](bool) {
            m_connected = true;
            if (m_connectPromise) {
                m_connectPromise->set_value();
                m_connectPromise.reset();
            }
        });
        notifyListeners(true);
        break;
    case DISCONNECTED:
        // With false the table stays open: the calls under way fail, but new ones can still be
        // filed. endWaits() passes true, which refuses them for good.
        m_calls.cancelAll(false, [this](bool) { m_connected = false; });
        notifyListeners(false);
        break;
    case HEARTBEAT_REQUEST:
        checkForPendingRequestsTimeout();
        if (m_state.load() == STATE_INITIALIZED && m_connected) {
            sendHeartbeat();
        }
        break;
    default:
        break;
    }
    return true;
}

// The state is loaded once, so that both tests judge the same value even while another thread
// closes the client. Passing is no promise for later: asyncConnect() tests again under the lock.
void ClientTransport::checkState() const {
    const int state = m_state.load();
    if (state == STATE_CLOSED) {
        if (ZpbEntityEnd::mayLog()) {
            LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
        }
        throw IllegalStateException("ClientAsync closed");
    }
    if (state == STATE_NEW) {
        LOG4CPLUS_ERROR(m_logger, "ClientAsync is not INITIALIZED");
        throw IllegalStateException("ClientAsync is not INITIALIZED");
    }
}

// The first test that holds supplies the reason. A servants' thread is refused just for an
// endpoint that this process serves itself, since a call to another process can be answered while
// that thread waits. With no reason found it returns and the wait may go ahead.
void ClientTransport::refuseWaitHere(const char* what) const {
    const char* reason = nullptr;
    if (m_zpbKiv->onPollerThread()) {
        reason = "this thread, the zpb runtime's thread of subscription callbacks and connection listeners, "
                 "reads the replies";
    } else if (m_loop->onThread()) {
        reason = "this thread, the client's own, completes its calls";
    } else if (m_zpbKiv->onServingThread() && m_zpbKiv->servesEndpoint(m_endpoint)) {
        reason = "this thread, the servants' thread, serves the process's services, the one called among them";
    }
    if (reason == nullptr) {
        return;
    }
    const std::string message = std::string(what) + " to " + m_uri + " refused: it could never end, since " + reason +
                                ". Use the asynchronous client and wait for its future on a thread of "
                                "the application's own (see the README)";
    m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "wait refused", [&] { return message; });
    dov::kiv::throw_exception(KivException(message));
}

void ClientTransport::notifyListeners(bool connected) {
    // The queue may be cleared by a close that a listener starts; keep it for the visit.
    auto listeners = m_listeners;
    listeners->visit(connected);
}

} // namespace dov::kiv::zpb::detail::rr
