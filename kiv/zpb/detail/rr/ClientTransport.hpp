#pragma once

#include <kiv/zpb/detail/rr/ClientLoop.hpp>
#include <kiv/zpb/detail/rr/NotificationQueue.hpp>
#include <kiv/zpb/detail/rr/PendingCalls.hpp>
#include <kiv/zpb/detail/rr/ReplyReader.hpp>
#include <kiv/zpb/detail/rr/ZpbServiceTraits.hpp>

#include <dov/kiv/Future.hpp>
#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ClientRrEntity.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/ReplyTimeQoS.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Registration.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <network/uri.hpp>
#include <zpb.pb.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// The transport of one command client: its DEALER socket, its registration with the zpb
// runtime, the connection state and listeners; its calls waiting for their replies are a
// PendingCalls, the replies are read by a ReplyReader. AsyncClient is the client interface, Request and Reply the service's envelopes.
// An asynchronous call ends on the client loop: its reply decoded there, or its failure set
// there, the calls that end together in one task. A synchronous call ends where its outcome
// is learnt (CallForm).
template <typename AsyncClient, typename Request, typename Reply>
class ClientTransport : public EventsHandler,
                        public std::enable_shared_from_this<ClientTransport<AsyncClient, Request, Reply>>,
                        public virtual dov::kiv::rr::ClientRrEntity {
public:
    static constexpr int STATE_NEW = 0;
    static constexpr int STATE_INITIALIZED = 1;
    static constexpr int STATE_CLOSED = 2;
    static constexpr long NO_TIMEOUT = util::NO_REPLY_TIME;

    // A command's result from its reply, or the failure the reply reports, thrown.
    using Decoder = typename PendingCalls<Reply>::Decoder;

    ClientTransport(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                    const std::shared_ptr<ZpbKiv>& zpbKiv, std::shared_ptr<ClientLoop> loop)
        : m_uri(uri), m_qos(qos), m_properties(properties), m_zpbKiv(zpbKiv), m_loop(std::move(loop)),
          m_logger(log4cplus::Logger::getInstance("qem.kiv.zpb.client")),
          m_listeners(std::make_shared<NotificationQueue<std::function<void(bool)>>>()),
          m_maxMessageSize(maxMessageSize(properties)) {
        checkZpbUri(uri, true, false);
        m_sendSocket = std::shared_ptr<zmq::socket_t>(m_zpbKiv->createDealer());
        m_identity = getSocketIdentity(*m_sendSocket);
        const std::string topicName(network::uri(uri).path());
        const uint32_t topicHash = util::topicNameHash(topicName);
        m_topicIdFrame = createFrame0(topicHash);
        m_endpoint = zpbEndpoint(network::uri(uri));
        dov::kiv::zpb::rr::ZpbHeader().SerializePartialToString(&m_heartbeatHeader);
        // The list is read once: the call time-out here, the synchronous client's wait from it.
        m_replyTime = util::getReplyTimeQoS(qos);
        m_callTimeout = callTimeout(m_replyTime, properties);
        LOG4CPLUS_TRACE(m_logger, "ClientAsyncImpl topicName:" << topicName << " topicIdHash:" << topicHash
                                                               << " topicIdFrame:" << util::hexStr(m_topicIdFrame)
                                                               << "Call timeout in milliseconds:" << m_callTimeout);
    }

    ~ClientTransport() override {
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

    // The call time-out in milliseconds from the list's reply time (getReplyTimeQoS): a
    // reply-time QoS wins, else the property, else none. One too long for the clock is none; a
    // negative one is 0, which fails every call at the next sweep.
    static long callTimeout(long replyTime, const Kiv::Properties& properties) {
        const long seconds = util::getLongProperty(properties, "zpb.rr.callTimeoutSec", 0);
        const long property = seconds <= 0                                  ? 0
                              : seconds > util::UNBOUNDED_WAIT.count() / 1000 ? NO_TIMEOUT
                                                                              : seconds * 1000;
        const long timeout = replyTime == NO_TIMEOUT && property > 0 ? property : replyTime;
        if (util::isUnboundedWait(std::chrono::milliseconds(timeout))) {
            return NO_TIMEOUT;
        }
        return timeout < 0 ? 0 : timeout;
    }

    // Registers with the runtime and waits for its confirmation; starts the watchdog.
    void init() {
        LOG4CPLUS_TRACE(m_logger, "Register ClientAsyncImpl with KIV ");
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        // Counted from the registration, which itself may wait for the runtime's thread, and
        // throws the runtime's refusal, which says why.
        const auto deadline = util::ProcessEnd::waitUntil(REGISTRATION_WAIT);
        m_zpbKiv->registerClient(getSocketIdentity(*m_sendSocket), m_uri, handler, m_properties);
        if (!m_registration.waitUntil(REGISTERED, deadline)) {
            LOG4CPLUS_ERROR(m_logger, "ClientAsyncImpl did not receive registered event");
            throw KivException("ClientAsyncImpl did not receive registered event");
        }
        m_state = STATE_INITIALIZED;
        if (m_callTimeout != NO_TIMEOUT) {
            m_watchdog = std::async(std::launch::async, [this] { watch(); });
        }
    }

    std::shared_ptr<Kiv> getKiv() const override { return m_zpbKiv; }

    boost::future<void> asyncConnect() override {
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

    dov::kiv::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        return dov::kiv::rr::ListenerRegistration(m_listeners->add(std::move(listener)));
    }

    void close() override {
        std::shared_ptr<zmq::socket_t> receiveSocket = m_registration.socket();
        if (receiveSocket) {
            const std::string identity = getSocketIdentity(*m_sendSocket);
            // The runtime delivers UNREGISTERED on its own thread: waiting for it there, or
            // from a destructor, would only run into the deadline.
            if (m_destroying || m_zpbKiv->onPollerThread()) {
                std::weak_ptr<EventsHandler> none;
                m_zpbKiv->unregisterClient(identity, none, receiveSocket);
            } else {
                std::weak_ptr<EventsHandler> handler =
                    std::static_pointer_cast<EventsHandler>(this->shared_from_this());
                m_zpbKiv->unregisterClient(identity, handler, receiveSocket);
                m_registration.waitFor(UNREGISTERED, REGISTRATION_WAIT);
            }
        }
        // From here on no request joins the table: one that a racing call would add after the
        // cancellation would never be answered, and its caller would be left with a broken
        // promise instead of a middleware exception.
        m_calls.cancelAll(true, [this](bool) {
            if (m_connectPromise) {
                m_connectPromise->set_exception(boost::copy_exception(IllegalStateException("ClientAsync closed")));
                m_connectPromise.reset();
            }
        });
        {
            std::lock_guard<std::mutex> lock(m_watchdogMutex);
            m_state = STATE_CLOSED;
        }
        if (m_watchdog.valid()) {
            m_watchdogCondition.notify_all();
            auto watchdog = std::move(m_watchdog);
            watchdog.get();
        }
        m_listeners->clear();
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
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

    void checkState() const {
        const int state = m_state.load();
        if (state == STATE_CLOSED) {
            LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        if (state == STATE_NEW) {
            LOG4CPLUS_ERROR(m_logger, "ClientAsync is not INITIALIZED");
            throw IllegalStateException("ClientAsync is not INITIALIZED");
        }
    }

    // Refuses, as a KivException that says why and what to do instead, what (a synchronous
    // call, or a wait for the future of a call) when made on a thread where it could never end:
    // the thread that reads this client's replies, completes its calls or serves its requests.
    void refuseWaitHere(const char* what) const {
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
        const std::string message = std::string(what) + " to " + m_uri + " refused: it could never end, since " +
                                    reason + ". Use the asynchronous client and wait for its future on a thread of "
                                             "the application's own (see the README)";
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "wait refused", [&] { return message; });
        dov::kiv::throw_exception(KivException(message));
    }

    // Sends one request; the future yields what decode makes of its reply. A synchronous
    // caller has been refused already where its wait could never end.
    boost::future<std::string> sendRequest(Request& request, std::shared_ptr<opentelemetry::trace::Span> span,
                                           Decoder decode, CallForm form) {
        checkState();
        const int32_t id = m_counter.fetch_add(1);
        boost::promise<std::string> promise;
        if (form == CallForm::Asynchronous) {
            promise.set_wait_callback(WaitCheck{this->weak_from_this()});
        }
        auto future = promise.get_future();
        bool othersAwaited = false;
        if (!m_calls.file(id, std::move(promise), decode, form, othersAwaited)) {
            LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        request.set_allocated_header(new dov::kiv::zpb::rr::RequestHeader());
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(id);
        header.set_type_hash(ZpbServiceTraits<AsyncClient>::typeHash);
        if (span) {
            const std::string context = util::tracing::serializeSpan(span);
            if (!context.empty()) {
                header.set_trace_context(context);
            }
        }
        std::string headerBytes;
        header.SerializePartialToString(&headerBytes);
        zmq::message_t payload(request.ByteSizeLong());
        request.SerializePartialToArray(payload.data(), static_cast<int>(payload.size()));
        const ZpbKiv::RequestSend sent = send(headerBytes, payload, othersAwaited);
        if (sent != ZpbKiv::RequestSend::SENT) {
            m_calls.withdraw(id);
            // Every call refused meanwhile would write its own record: repetitions are held back.
            if (sent == ZpbKiv::RequestSend::RECONNECTING) {
                const std::string message = "Failed to send request: the connection to " + m_endpoint +
                                            " was lost and is being re-established";
                m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "reconnecting", [&] { return message; });
                throw KivException(message);
            }
            m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "send queue full",
                           [] { return std::string("Failed to send request, send queue full."); });
            throw KivException("Failed to send request, send queue full.");
        }
        return future;
    }

    // Fails every request that has waited longer than the call time-out.
    void checkForPendingRequestsTimeout() { m_calls.sweep(callBound()); }

    long callTimeoutMs() const { return m_callTimeout; }
    // The reply time of the client's QoS list (getReplyTimeQoS), which bounds a synchronous call.
    long replyTimeMs() const { return m_replyTime; }
    // The call time-out as a bound of a wait: NO_TIMEOUT is none.
    std::chrono::milliseconds callBound() const {
        return m_callTimeout == NO_TIMEOUT ? util::UNBOUNDED_WAIT : std::chrono::milliseconds(m_callTimeout);
    }
    bool hasWatchdog() const { return m_watchdog.valid(); }

private:
    static constexpr std::chrono::milliseconds REGISTRATION_WAIT{5000};
    static constexpr int SWEEP_PERIOD_MS = 1000;

    // Replies read per readable event at most. The runtime's thread serves other sockets too,
    // and between two events it sends the requests handed over meanwhile: with many calls in
    // flight, short batches keep the server at work while the rest of the replies are read,
    // where long ones would move the calls through client and server in one block.
    static constexpr int REPLY_BATCH = 16;

    // Run by Boost on a thread about to wait for the future of a call that has not ended: the
    // wait is refused where it could never end. The promise it is given is not used: it has
    // been moved on by then, and the transport may be gone (its calls have all ended then).
    struct WaitCheck {
        using result_type = void;
        std::weak_ptr<ClientTransport> transport;

        void operator()(boost::promise<std::string>&) const {
            if (auto live = transport.lock()) {
                live->refuseWaitHere("A wait for the future of a zpb call");
            }
        }
    };

    void notifyListeners(bool connected) {
        // The queue may be cleared by a close that a listener starts; keep it for the visit.
        auto listeners = m_listeners;
        listeners->visit(connected);
    }

    ZpbKiv::RequestSend send(const std::string& headerBytes, zmq::message_t& payload, bool othersAwaited) {
        using RequestSend = ZpbKiv::RequestSend;
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // Straight onto the network when the runtime allows it, through the hub otherwise.
        const RequestSend direct = m_zpbKiv->sendRequest(m_identity, m_topicIdFrame, headerBytes, payload, othersAwaited);
        if (direct != RequestSend::UNAVAILABLE) {
            return direct;
        }
        const SendOutcome sent = sendMessage(*m_sendSocket, {m_topicIdFrame, headerBytes, payload});
        if (sent.error != 0) {
            LOG4CPLUS_ERROR(m_logger, (sent.frame == 0 ? "ClientAsync sending first fragment (topicIdFrame) failed: code:"
                                                       : "ClientAsync sending zpbHeaderFrame and zpbRequest failed: code:")
                                          << sent.error << " msg:" << sent.text);
        }
        return sent.sent() ? RequestSend::SENT : RequestSend::REFUSED;
    }

    void sendHeartbeat() {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        const SendOutcome sent = sendMessage(*m_sendSocket, {m_topicIdFrame, m_heartbeatHeader});
        if (sent.sent()) {
            LOG4CPLUS_TRACE(m_logger, "ClientAsync sent heartbeat back to KIV");
        } else if (sent.error != 0) {
            LOG4CPLUS_ERROR(m_logger, "AsyncClient heart beat: sending heartbeat (topicIdFrame, zpbHeaderFrameMsg) "
                                      "failed: code:"
                                          << sent.error << " msg:" << sent.text);
        }
    }

    // Reads the replies that wait, a batch at most, and ends their calls; false once it found
    // nothing more to read. The first call ends at once: a lone reply, the synchronous caller's,
    // does not wait for the look at the socket that finds nothing more.
    bool readReplies() {
        const std::shared_ptr<zmq::socket_t> socket = m_registration.socket();
        if (!socket || !readReply(*socket)) {
            return false;
        }
        m_calls.settle(m_arrived);
        int read = 1;
        while (read < REPLY_BATCH && readReply(*socket)) {
            ++read;
        }
        m_calls.settle(m_arrived);
        return read == REPLY_BATCH;
    }

    // Reads the next reply into m_arrived; false when none waited.
    bool readReply(zmq::socket_t& socket) {
        switch (m_replies.read(socket, m_arrived)) {
        case ReplyReader<Reply>::Read::NONE:
            return false;
        case ReplyReader<Reply>::Read::OTHER_VERSION:
            // None of our requests will be answered in a form we can read, so they fail now
            // instead of waiting for their time-out.
            m_calls.settle(m_arrived);
            m_calls.cancelAll();
            return true;
        default:
            return true;
        }
    }

    void watch() {
        while (m_state.load() == STATE_INITIALIZED) {
            checkForPendingRequestsTimeout();
            std::unique_lock<std::mutex> lock(m_watchdogMutex);
            util::Deadline::after(std::chrono::milliseconds(SWEEP_PERIOD_MS))
                .waitOn(m_watchdogCondition, lock, [this] { return m_state.load() == STATE_CLOSED; });
        }
    }

    const std::string m_uri;
    const Kiv::RrQosList m_qos;
    const Kiv::Properties m_properties;
    const std::shared_ptr<ZpbKiv> m_zpbKiv;
    const std::shared_ptr<ClientLoop> m_loop;
    log4cplus::Logger m_logger;
    std::atomic<int32_t> m_counter{0};
    std::mutex m_sendMutex;
    std::shared_ptr<zmq::socket_t> m_sendSocket;
    std::string m_topicIdFrame;
    std::string m_identity;
    // "tcp://host:port" of the service.
    std::string m_endpoint;
    // The receiving socket comes and goes with the registration.
    Registration m_registration;
    std::atomic<int> m_state{STATE_NEW};
    // Read on the runtime's thread only.
    std::vector<typename PendingCalls<Reply>::Arrival> m_arrived;
    // Under the pending calls' lock, with the table.
    std::atomic<bool> m_connected{false};
    std::unique_ptr<boost::promise<void>> m_connectPromise;
    std::atomic<bool> m_destroying{false};
    std::string m_heartbeatHeader;
    std::shared_ptr<NotificationQueue<std::function<void(bool)>>> m_listeners;
    const int64_t m_maxMessageSize;
    mutable util::LogThrottle m_throttle;
    long m_replyTime = NO_TIMEOUT;
    long m_callTimeout = NO_TIMEOUT;
    std::future<void> m_watchdog;
    std::condition_variable m_watchdogCondition;
    std::mutex m_watchdogMutex;
    PendingCalls<Reply> m_calls{m_loop, m_logger};
    ReplyReader<Reply> m_replies{m_maxMessageSize, m_logger, m_throttle};
};

} // namespace dov::kiv::zpb::detail::rr
