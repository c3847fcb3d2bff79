// The untyped core of the zpb command clients: the handle, the transport, the table of pending
// calls and the reply reader, compiled once for every service, in one unit since they share
// their heavy includes.
#include <kiv/zpb/detail/rr/ClientHandle.hpp>
#include <kiv/zpb/detail/rr/ClientTransport.hpp>
#include <kiv/zpb/detail/rr/PendingCalls.hpp>
#include <kiv/zpb/detail/rr/ReplyReader.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>

#include <network/uri.hpp>
#include <zpb.pb.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

// The transport is given m_loop in the initialiser list, and members are initialised in the order
// of their declaration, so m_loop must stay declared before m_transport. The thread is started
// last: until then a throwing step leaves no joinable std::thread behind, whose destructor would
// end the process.
ClientHandleCore::ClientHandleCore(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                                   const std::shared_ptr<ZpbKiv>& zpbKiv, const char* service, uint32_t typeHash,
                                   ReplyType replyType)
    : m_runtime(zpbKiv), m_service(service), m_loop(std::make_shared<ClientLoop>()),
      m_transport(std::make_shared<Transport>(uri, qos, properties, zpbKiv, m_loop, typeHash, replyType)) {
    try {
        m_transport->init();
    } catch (...) {
        // No thread serves the loop yet, so a task queued now would not be run. Once closed, the
        // loop runs what the transport's teardown submits on the submitting thread instead.
        m_loop->close();
        m_transport.reset();
        throw;
    }
    // The thread shares the loop, so that a client torn down from its own thread leaves
    // the loop alive until the thread has run out of work.
    m_thread = std::thread([loop = m_loop] {
        pthread_setname_np(pthread_self(), "kiv-zpb-client");
        loop->loop();
    });
}

// leftAlone() both decides and acts: when it returns true, the parts have been dealt with and must
// not be shut down here. Otherwise shutDown() does the work, or returns at once if close() has
// been called before.
ClientHandleCore::~ClientHandleCore() {
    const ZpbEntityEnd::LettingGo release(*m_runtime);
    if (leftAlone(release)) {
        return;
    }
    shutDown();
    m_loop->close();
}

std::shared_ptr<Kiv> ClientHandleCore::getKiv() const { return transport()->getKiv(); }

// May be called repeatedly and be followed by the destructor: leftAlone() and shutDown() share the
// m_closed flag, and whichever sets it first does its steps once.
void ClientHandleCore::close() {
    const ZpbEntityEnd::LettingGo release(*m_runtime);
    if (!leftAlone(release)) {
        shutDown();
    }
}

boost::future<void> ClientHandleCore::asyncConnect() { return transport()->asyncConnect(); }

dov::kiv::rr::ListenerRegistration ClientHandleCore::registerConnectionListener(std::function<void(bool)> listener) {
    return transport()->registerConnectionListener(std::move(listener));
}

long ClientHandleCore::replyTimeMs() const { return transport()->replyTimeMs(); }

void ClientHandleCore::refuseSynchronousCallHere() const { transport()->refuseWaitHere("A synchronous zpb call"); }

// The span is started before the transport is looked up, and passes to the request, whose header
// carries its context. On a closed handle transport() throws and nothing is sent.
boost::future<std::string> ClientHandleCore::send(google::protobuf::MessageLite& request, const char* method,
                                                  const char* rpcMethod, ReplyDecoder decode, CallForm form) {
    auto span = util::tracing::startSpan(m_service, method, {{"rpc.system.name", "grpc"}, {"rpc.method", rpcMethod}},
                                         false);
    return transport()->sendRequest(request, std::move(span), decode, form);
}

// Returns a shared_ptr copied under the lock, so that a call already using the transport keeps it
// alive while another thread's shutDown() takes it out of the handle. The lock is released before
// the caller uses the transport, so a long call does not hold up close().
std::shared_ptr<ClientTransport> ClientHandleCore::transport() const {
    std::lock_guard<std::mutex> lock(m_transportMutex);
    if (!m_transport) {
        if (ZpbEntityEnd::mayLog()) {
            LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("qem.kiv.zpb.client"), "ClientAsync closed");
        }
        throw IllegalStateException("ClientAsync closed");
    }
    return m_transport;
}

// Returns true whenever the release leaves things alone, also on a second call; the exchange of
// m_closed makes the steps inside run once. A later shutDown() then finds the flag set and does
// nothing.
bool ClientHandleCore::leftAlone(const ZpbEntityEnd::LettingGo& release) {
    if (!release.leavesAlone()) {
        return false;
    }
    if (!m_closed.exchange(true)) {
        // Two cases meet here. When the release ends waits, this process still has its threads, so
        // waiting callers are woken and the watchdog is joined. Otherwise the threads belong to
        // the parent, and waiting for them or waking them in the child would achieve nothing.
        if (release.endsWaits()) {
            std::shared_ptr<Transport> waited;
            {
                std::lock_guard<std::mutex> lock(m_transportMutex);
                waited = m_transport;
            }
            if (waited) {
                // Comes before the join, since it is what tells the watchdog to stop; without it
                // joinWatchdogBy() would use up its whole time.
                waited->endWaits();
                waited->joinWatchdogBy(util::ProcessEnd::deadline());
            }
        }
        release.keep(m_transport);
        release.keep(m_loop);
        if (m_thread.joinable()) {
            if (release.endsWaits()) {
                // The end leaves the client's thread to run until the process is gone.
                m_thread.detach();
            } else {
                // A thread of the parent, which the child does not have: not touched.
                release.keep(std::make_shared<std::thread>(std::move(m_thread)));
            }
        }
    }
    return true;
}

// The order is transport, loop, thread. Closing the transport queues the failures of the
// asynchronous calls, closing the loop lets loop() return after it has run them, and then join()
// can succeed. Joining before the loop is closed would wait without end.
void ClientHandleCore::shutDown() {
    if (m_closed.exchange(true)) {
        return;
    }
    std::shared_ptr<Transport> released;
    {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        // Taken out under the lock but closed outside it: from here on transport() throws
        // "ClientAsync closed", and a continuation or listener that calls the handle during the
        // close does not block on m_transportMutex.
        released.swap(m_transport);
    }
    // Closed here rather than by its destructor: the runtime may hold the last reference
    // for a moment on its own thread, and the client must be unregistered and its pending
    // requests failed ("Client disconnected") before this returns, their continuations
    // queued before the loop closes.
    if (released) {
        try {
            released->close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.zpb.client"),
                            "Closing ClientAsync failed: " << e.what());
        }
    }
    released.reset();
    m_loop->close();
    if (m_thread.joinable()) {
        // A thread that joins itself gets a std::system_error instead of a wait, so this case has
        // to be told apart.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Closed from one of its own continuations: the thread ends by itself once
            // the current continuation returns.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

namespace {

// Bounds both the wait for REGISTERED in init() and the wait for UNREGISTERED in close(). The
// first throws when it runs out, the second lets the close go on.
constexpr std::chrono::milliseconds REGISTRATION_WAIT{5000};
// A call can outlast its time-out by about one period. With a time-out of 2500 ms and sweeps 1000,
// 2000 and 3000 ms after the call was sent, the first two leave it in the table and the third
// fails it.
constexpr int SWEEP_PERIOD_MS = 1000;
// How long a watchdog told to stop is waited for at most once the end's own bound has passed.
constexpr std::chrono::milliseconds WATCHDOG_STOPS_WITHIN{1000};

// Replies read per readable event at most. The runtime's thread serves other sockets too,
// and between two events it sends the requests handed over meanwhile: with many calls in
// flight, short batches keep the server at work while the rest of the replies are read,
// where long ones would move the calls through client and server in one block.
constexpr int REPLY_BATCH = 16;

} // namespace

// Run by Boost on a thread about to wait for the future of a call that has not ended: the
// wait is refused where it could never end. The promise it is given is not used: it has
// been moved on by then, and the transport may be gone (its calls have all ended then).
struct ClientTransport::WaitCheck {
    using result_type = void;
    // Weak, because the promise that holds this check lies in the transport's own table: a
    // shared_ptr there would make the transport keep itself alive for as long as the call is
    // pending.
    std::weak_ptr<ClientTransport> transport;

    void operator()(boost::promise<std::string>&) const {
        if (auto live = transport.lock()) {
            live->refuseWaitHere("A wait for the future of a zpb call");
        }
    }
};

// The URI is checked before the socket is created, so a bad one throws without having taken a
// socket from the runtime. The object is not registered yet and stays in STATE_NEW until init()
// has run, as shared_from_this() cannot be used in a constructor.
ClientTransport::ClientTransport(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                                 const std::shared_ptr<ZpbKiv>& zpbKiv, std::shared_ptr<ClientLoop> loop,
                                 uint32_t typeHash, ReplyType replyType)
    : m_uri(uri), m_qos(qos), m_properties(properties), m_zpbKiv(zpbKiv), m_loop(std::move(loop)),
      m_typeHash(typeHash), m_logger(log4cplus::Logger::getInstance("qem.kiv.zpb.client")),
      m_listeners(std::make_shared<NotificationQueue<std::function<void(bool)>>>()),
      m_maxMessageSize(maxMessageSize(properties)), m_replies(replyType, m_maxMessageSize, m_logger, m_throttle) {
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

// Does nothing more when close() or endWaits() has already set STATE_CLOSED. Otherwise
// m_destroying keeps close() from calling shared_from_this(), which would throw here, and from
// waiting for an event that can no longer be delivered to this object.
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

// A reply time in the QoS list wins over the property. With a property of 30 and no reply time the
// result is 30000; with a reply time of 500 it is 500. A property of zero or less counts as not
// set.
long ClientTransport::callTimeout(long replyTime, const Kiv::Properties& properties) {
    const long seconds = util::getLongProperty(properties, "zpb.rr.callTimeoutSec", 0);
    // The limit is divided rather than the seconds multiplied, so that a huge property cannot
    // overflow before it is compared. One beyond the limit becomes NO_REPLY_TIME, and the next
    // line then yields that value whichever way its test goes.
    const long property = seconds <= 0                                  ? 0
                          : seconds > util::UNBOUNDED_WAIT.count() / 1000 ? util::NO_REPLY_TIME
                                                                          : seconds * 1000;
    const long timeout = replyTime == util::NO_REPLY_TIME && property > 0 ? property : replyTime;
    if (util::isUnboundedWait(util::replyTimeBound(timeout))) {
        return util::NO_REPLY_TIME;
    }
    return timeout < 0 ? 0 : timeout;
}

// Needs an owning shared_ptr, which shared_from_this() relies on, and belongs right after
// construction: until it has succeeded, checkState() refuses requests. On failure it throws with
// the state still NEW and no watchdog started.
void ClientTransport::init() {
    LOG4CPLUS_TRACE(m_logger, "Register ClientAsyncImpl with KIV ");
    std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
    // Counted from the registration, which itself may wait for the runtime's thread, and
    // throws the runtime's refusal, which says why.
    const auto deadline = util::ProcessEnd::waitUntil(REGISTRATION_WAIT);
    m_zpbKiv->registerClient(getSocketIdentity(*m_sendSocket), m_uri, handler, m_properties);
    if (!m_registration.waitUntil(REGISTERED, deadline)) {
        LOG4CPLUS_ERROR(m_logger, "ClientAsyncImpl did not receive registered event");
        throw KivException("ClientAsyncImpl did not receive registered event");
    }
    m_state = STATE_INITIALIZED;
    // Without a call time-out no call can expire, so the thread is spared. The state has to be
    // INITIALIZED by now, or watch() would end before its first sweep.
    if (m_callTimeout != util::NO_REPLY_TIME) {
        m_watchdog = std::async(std::launch::async, [this] { watch(); });
    }
}

std::shared_ptr<Kiv> ClientTransport::getKiv() const { return m_zpbKiv; }

// One connect promise can be outstanding at a time; a second call before the connection is made
// throws, while after it the returned future is ready at once. Both tests and the storing share
// the lock with the CONNECTED event, which therefore sees the promise or has already set
// m_connected.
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

// The runtime is told first, while the socket's identity is still at hand, and the waiting calls
// are failed after that. A transport without a receiving socket skips the first part but still
// ends its waits, its watchdog and its listeners.
void ClientTransport::close() {
    std::shared_ptr<zmq::socket_t> receiveSocket = m_registration.socket();
    if (receiveSocket) {
        const std::string identity = getSocketIdentity(*m_sendSocket);
        // The runtime delivers UNREGISTERED on its own thread: waiting for it there, or
        // from a destructor, would only run into the deadline.
        if (m_destroying || m_zpbKiv->onPollerThread()) {
            // An empty handler tells the runtime that there is nobody to answer to; the shared
            // receiving socket is handed over so that it can still be withdrawn.
            std::weak_ptr<EventsHandler> none;
            m_zpbKiv->unregisterClient(identity, none, receiveSocket);
        } else {
            std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
            m_zpbKiv->unregisterClient(identity, handler, receiveSocket);
            // The outcome is not looked at: if the confirmation does not come within 5000 ms, the
            // close goes on, so that the pending calls are failed all the same.
            m_registration.waitFor(UNREGISTERED, REGISTRATION_WAIT);
        }
    }
    endWaits();
    if (m_watchdog.valid()) {
        // Moved out first, so that m_watchdog is no longer valid and a later close() does not call
        // get() on it again. get() returns once watch() has left its loop, which endWaits() has
        // brought about.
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
    {
        // The watchdog tests the state under this mutex before it sleeps. Setting it without the
        // mutex could fall between that test and the sleep, the notification would be lost, and
        // the watchdog would sleep out its period.
        std::lock_guard<std::mutex> lock(m_watchdogMutex);
        m_state = STATE_CLOSED;
    }
    m_watchdogCondition.notify_all();
}

void ClientTransport::joinWatchdogBy(std::chrono::steady_clock::time_point deadline) noexcept {
    // There is nothing to join when no call time-out was set or when close() has collected the
    // future already. The watchdog cannot wait for itself either, so on its own thread this
    // returns at once.
    if (!m_watchdog.valid() || m_watchdogThread.load() == std::this_thread::get_id()) {
        return;
    }
    // Told to stop, the watchdog runs no code of the application and ends at once: a release
    // that comes after the end's own deadline still gives it a moment.
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + WATCHDOG_STOPS_WITHIN);
    // A future of std::async joins its thread in get(), which waits no more once it is ready.
    if (m_watchdog.wait_until(until) == std::future_status::ready) {
        // get() would pass on an exception that ended watch(); this method is noexcept, so letting
        // it out would end the process.
        try {
            m_watchdog.get();
        } catch (...) {
        }
    }
}

// The result tells the caller whether more replies may be waiting, which POLLER_READABLE alone can
// deny. CONNECTED and DISCONNECTED change m_connected under the pending calls' lock but tell the
// listeners after it, as a listener that calls asyncConnect() needs the same lock.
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
        // Replies to requests sent over the lost connection are not waited for, so their calls
        // fail now. The false leaves the table open for requests made after a reconnection.
        m_calls.cancelAll(false, [this](bool) { m_connected = false; });
        notifyListeners(false);
        break;
    case HEARTBEAT_REQUEST:
        // Sweeps even when no heartbeat goes out, for instance while disconnected, so expired
        // calls are failed here as well as by the watchdog. Both may sweep at the same time: the
        // table's lock gives a call to one of them.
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

// Both tests use one load of the state, so a close on another thread cannot change it between
// them. The client may still be closed right after this returns, which is why sendRequest() also
// heeds the answer of file().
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

// Covers a synchronous call and, through WaitCheck, a wait for the future of an asynchronous one.
// The servants' thread is refused when the process itself serves this endpoint; for a service
// elsewhere the wait can end, so it is allowed.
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
    // Repeated records are held back, but the exception below is thrown to every refused caller.
    m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "wait refused", [&] { return message; });
    dov::kiv::throw_exception(KivException(message));
}

// Files the call first and sends it afterwards. The reply may be read on the runtime's thread
// before send() returns, and settle() drops a reply whose id is not in the table, so the other
// order could lose it. The future is taken before the promise moves into the table.
boost::future<std::string> ClientTransport::sendRequest(google::protobuf::MessageLite& request,
                                                        util::tracing::SpanPtr span, ReplyDecoder decode,
                                                        CallForm form) {
    checkState();
    const int32_t id = m_counter.fetch_add(1);
    boost::promise<std::string> promise;
    // Set for asynchronous calls, whose future the application may wait for on any thread. A
    // synchronous caller has been refused beforehand, so its wait needs no second check. It has to
    // be set before the promise moves into the table.
    if (form == CallForm::Asynchronous) {
        promise.set_wait_callback(WaitCheck{weak_from_this()});
    }
    auto future = promise.get_future();
    bool othersAwaited = false;
    // false means that the client was closed after checkState() passed. Nothing has been sent by
    // then, so the caller just gets the exception.
    if (!m_calls.file(id, std::move(promise), decode, form, othersAwaited)) {
        LOG4CPLUS_DEBUG(m_logger, "ClientAsync closed");
        throw IllegalStateException("ClientAsync closed");
    }
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_sequence(id);
    header.set_type_hash(m_typeHash);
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
        // The caller learns of the failure from the exception, so the entry must go; otherwise it
        // would stay until a sweep or a cancellation and make later calls look as if others were
        // awaited.
        m_calls.withdraw(id);
        // Every call refused meanwhile would write its own record: repetitions are held back.
        if (sent == ZpbKiv::RequestSend::RECONNECTING) {
            const std::string message =
                "Failed to send request: the connection to " + m_endpoint + " was lost and is being re-established";
            m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "reconnecting", [&] { return message; });
            throw KivException(message);
        }
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "send queue full",
                       [] { return std::string("Failed to send request, send queue full."); });
        throw KivException("Failed to send request, send queue full.");
    }
    return future;
}

void ClientTransport::checkForPendingRequestsTimeout() { m_calls.sweep(callBound()); }

std::chrono::milliseconds ClientTransport::callBound() const {
    return util::replyTimeBound(m_callTimeout);
}

void ClientTransport::notifyListeners(bool connected) {
    // The queue may be cleared by a close that a listener starts; keep it for the visit.
    auto listeners = m_listeners;
    listeners->visit(connected);
}

// A ZeroMQ socket must not be used by two threads at once, and both callers and the runtime's
// heartbeat send on this one, hence the mutex. The direct way must leave the payload untouched
// when it answers UNAVAILABLE, as the same message is then sent through the hub.
ZpbKiv::RequestSend ClientTransport::send(const std::string& headerBytes, zmq::message_t& payload, bool othersAwaited) {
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

// Shares the send mutex with the requests, so a heartbeat cannot slip between the frames of one. A
// heartbeat that is not sent, yet without an error code, is dropped without a record; the next
// HEARTBEAT_REQUEST sends another.
void ClientTransport::sendHeartbeat() {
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

// The first call ends at once: a lone reply, the synchronous caller's, does not wait for the
// look at the socket that finds nothing more.
bool ClientTransport::readReplies() {
    // A local shared_ptr, so the socket stays alive while it is read even if the registration lets
    // go of it. Without a registration there is no socket and so nothing to read.
    const std::shared_ptr<zmq::socket_t> socket = m_registration.socket();
    if (!socket || !readReply(*socket)) {
        return false;
    }
    m_calls.settle(m_arrived);
    int read = 1;
    // The first reply counts, so up to 15 more follow. With 20 replies waiting, the first event
    // reads 16 and returns true; the next reads 4, finds the socket empty and returns false.
    while (read < REPLY_BATCH && readReply(*socket)) {
        ++read;
    }
    m_calls.settle(m_arrived);
    return read == REPLY_BATCH;
}

// True means that a message was taken from the socket, even if it yielded no arrival, so that the
// caller reads on and an unusable message does not hide the replies behind it.
bool ClientTransport::readReply(zmq::socket_t& socket) {
    switch (m_replies.read(socket, m_arrived)) {
    case ReplyReader::Read::NONE:
        return false;
    case ReplyReader::Read::OTHER_VERSION:
        // None of our requests will be answered in a form we can read, so they fail now
        // instead of waiting for their time-out.
        m_calls.settle(m_arrived);
        // Comes after settle(): replies of this batch read before the mismatch still reach their
        // calls, which the cancellation would otherwise fail as well.
        m_calls.cancelAll();
        return true;
    default:
        return true;
    }
}

// The thread stores its own id first, by which joinWatchdogBy() recognises a call made on it. The
// wait ends early once endWaits() has set the state and notified; the predicate keeps a spurious
// wake-up from starting a sweep too soon.
void ClientTransport::watch() {
    m_watchdogThread.store(std::this_thread::get_id());
    while (m_state.load() == STATE_INITIALIZED) {
        checkForPendingRequestsTimeout();
        std::unique_lock<std::mutex> lock(m_watchdogMutex);
        util::Deadline::after(std::chrono::milliseconds(SWEEP_PERIOD_MS))
            .waitOn(m_watchdogCondition, lock, [this] { return m_state.load() == STATE_CLOSED; });
    }
}

PendingCalls::PendingCalls(std::shared_ptr<ClientLoop> loop, log4cplus::Logger logger)
    : m_loop(std::move(loop)), m_logger(std::move(logger)) {}

// The refusal is tested under the same lock as the insertion, so no call can enter after a
// cancellation that closed the table. othersAwaited is read before the insertion and so does not
// count this call. The sending time is taken here, and sweep() measures from it.
bool PendingCalls::file(int32_t id, boost::promise<std::string>&& promise, ReplyDecoder decode, CallForm form,
                        bool& othersAwaited) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refusing) {
        return false;
    }
    othersAwaited = !m_pending.empty();
    m_pending.emplace(id, Pending{std::move(promise), decode, form, std::chrono::steady_clock::now()});
    return true;
}

// Does nothing when the id is gone already, as a sweep or a cancellation may have taken the call
// while its sending failed.
void PendingCalls::withdraw(int32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.erase(id);
}

// Expired calls are collected under the lock and completed after it. Completing can run
// continuations on this thread when the loop is closed, and one that makes a new call would need
// the lock that is still held.
void PendingCalls::sweep(std::chrono::milliseconds bound) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Completion> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (util::Deadline::after(bound, it->second.sent).passed(now)) {
                expired.push_back(failure(it->second, boost::copy_exception(TimeoutException("timeout"))));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    complete(std::move(expired));
}

// Fails the calls under way but lets later ones be filed, with nothing else to do under the lock.
void PendingCalls::cancelAll() {
    cancelAll(false, [](bool) {});
}

// Matches replies to calls by their id and leaves the vector empty, so that readReplies() can fill
// it again. The promises are moved out under the lock and fulfilled after it, for the same reason
// as in sweep().
void PendingCalls::settle(std::vector<Arrival>& arrived) {
    if (arrived.empty()) {
        return;
    }
    std::vector<Completion> done;
    done.reserve(arrived.size());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& arrival : arrived) {
            auto found = m_pending.find(arrival.id);
            // Nobody waits for this id any more: the call timed out, was cancelled or was already
            // answered. If two replies with id 7 arrive together, the first takes the entry and
            // the second is dropped here.
            if (found == m_pending.end()) {
                continue;
            }
            if (arrival.failure != nullptr) {
                done.push_back(failure(found->second, boost::copy_exception(KivException(arrival.failure))));
            } else {
                done.push_back(Completion{std::move(found->second.promise), found->second.form, found->second.decode,
                                          std::move(arrival.reply), boost::exception_ptr()});
            }
            m_pending.erase(found);
        }
    }
    arrived.clear();
    complete(std::move(done));
}

// Either error is set or reply points to a message; failure() passes a null reply, which the early
// return keeps from being dereferenced. An exception thrown by decode reaches the caller through
// the future, so it neither ends the thread that runs this nor stops the completions after it.
void PendingCalls::Completion::run() {
    if (error) {
        promise.set_exception(error);
        return;
    }
    try {
        promise.set_value(decode(*reply));
    } catch (...) {
        promise.set_exception(boost::current_exception());
    }
}

// Moves the promise out of the entry, which is of no use afterwards: the caller has to remove it
// from the table under the same lock.
PendingCalls::Completion PendingCalls::failure(Pending& pending, boost::exception_ptr error) {
    return Completion{std::move(pending.promise), pending.form, ReplyDecoder(), nullptr, std::move(error)};
}

// Takes no lock itself, so m_mutex must be held by the caller. It empties the table and returns
// the failures instead of setting them, so that they can be completed once the lock is released.
std::vector<PendingCalls::Completion> PendingCalls::takeAll() {
    if (ZpbEntityEnd::mayLog()) {
        LOG4CPLUS_INFO(m_logger, "Cancel " << m_pending.size() << " pending requests. ");
    }
    std::vector<Completion> cancelled;
    cancelled.reserve(m_pending.size());
    for (auto& entry : m_pending) {
        cancelled.push_back(failure(entry.second, boost::copy_exception(KivException("Client disconnected"))));
    }
    m_pending.clear();
    return cancelled;
}

// Must be called without m_mutex. Synchronous calls end right here, on the thread that learnt the
// outcome; the asynchronous ones are moved together at the front, in their order, and go to the
// loop as one task.
void PendingCalls::complete(std::vector<Completion>&& done) {
    auto kept = done.begin();
    for (auto it = done.begin(); it != done.end(); ++it) {
        if (it->form == CallForm::Synchronous) {
            it->run();
        } else {
            // For the forms asynchronous, synchronous, asynchronous, the first stays at index 0,
            // the second is run, and the third moves to index 1, over the one that is finished.
            // The test avoids moving an element onto itself.
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    done.erase(kept, done.end());
    // With synchronous calls alone nothing is left, and the client thread is not woken for an
    // empty task.
    if (done.empty()) {
        return;
    }
    m_loop->submit([done = std::move(done)]() mutable {
        for (auto& completion : done) {
            completion.run();
        }
    });
}

ReplyReader::ReplyReader(ReplyType type, int64_t maxMessageSize, log4cplus::Logger logger, util::LogThrottle& throttle)
    : m_type(type), m_maxMessageSize(maxMessageSize), m_logger(std::move(logger)), m_throttle(throttle) {}

// NONE means that no message was waiting; whatever else happens, a message counts as taken. A
// problem found before the sequence is known cannot be tied to a call, so it is just logged and
// the call waits for its time-out. Later on, a failure can be handed to the call by its sequence.
ReplyReader::Read ReplyReader::read(zmq::socket_t& socket, std::vector<Arrival>& arrived) {
    try {
        MessageReader message(socket, m_maxMessageSize);
        if (!message.begin()) {
            return Read::NONE;
        }
        const ReadResult head = message.readHead(TopicCheck::SAME_VERSION);
        if (head != ReadResult::SHORT_TOPIC) {
            LOG4CPLUS_TRACE(m_logger,
                            "Zpb ClientAsync: Got topicId = " << message.topicId() << " version=" << message.version());
        }
        switch (head) {
        case ReadResult::READ:
            break;
        case ReadResult::SHORT_TOPIC:
            warn(log4cplus::WARN_LOG_LEVEL, "short topic frame",
                 "ClientAsync: expecting topic id frame to be at least 8 bytes ");
            return Read::TAKEN;
        case ReadResult::OTHER_VERSION:
            warn(log4cplus::ERROR_LOG_LEVEL, "version mismatch", "Zpb ClientAsync: VERSION MISMATCH!!!!!");
            return Read::OTHER_VERSION;
        case ReadResult::TOO_LARGE:
            warn(log4cplus::WARN_LOG_LEVEL, "reply too large", "Reply too large for ClientAsync socket. Ignoring reply!");
            return Read::TAKEN;
        case ReadResult::TOO_FEW_FRAMES:
            warn(log4cplus::WARN_LOG_LEVEL, "missing frames", "Malformed message received, missing frames.");
            return Read::TAKEN;
        default:
            warn(log4cplus::WARN_LOG_LEVEL, "header", "Parsing zpbHeader failed for ASyncClient socket");
            return Read::TAKEN;
        }
        const auto& header = message.header();
        // The sequence is the id that sendRequest() put into the request, and the key under which
        // settle() finds the call. Without it there is nothing to match the reply with.
        if (!header.has_sequence()) {
            warn(log4cplus::WARN_LOG_LEVEL, "no sequence", "Malformed header received (missing sample seq).");
            return Read::TAKEN;
        }
        switch (message.readPayload()) {
        case ReadResult::READ:
            break;
        case ReadResult::SURPLUS_FRAMES:
            warn(log4cplus::WARN_LOG_LEVEL, "surplus frames",
                 "Reply with surplus frames for ClientAsync socket. Ignoring reply!");
            // The failure text is kept as a plain pointer until settle() makes an exception of it,
            // so it has to be a string that lives on, such as a literal.
            arrived.push_back(Arrival{header.sequence(), nullptr, "Reply not recognized"});
            return Read::TAKEN;
        case ReadResult::TOO_LARGE:
            warn(log4cplus::WARN_LOG_LEVEL, "reply too large", "Reply too large for ClientAsync socket. Ignoring reply!");
            arrived.push_back(Arrival{header.sequence(), nullptr, "Reply too large"});
            return Read::TAKEN;
        default:
            warn(log4cplus::WARN_LOG_LEVEL, "missing frames", "Malformed message received, missing frames.");
            return Read::TAKEN;
        }
        const zmq::message_t& payload = message.payload();
        std::unique_ptr<google::protobuf::MessageLite> reply = m_type.make();
        // A reply that does not parse as the service's envelope is tried again as a bare reply
        // header, which headerOnly() then puts into the form the decoder expects. If that fails
        // too, the call ends with an error at once instead of waiting for its time-out.
        if (!parseComplete(*reply, payload.data(), payload.size())) {
            auto bare = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
            if (!parseComplete(*bare, payload.data(), payload.size())) {
                warn(log4cplus::WARN_LOG_LEVEL, "reply not recognized",
                     "Reply not recognized for ASyncClient socket. Ignoring reply!");
                arrived.push_back(Arrival{header.sequence(), nullptr, "Reply not recognized"});
                return Read::TAKEN;
            }
            reply = m_type.headerOnly(std::move(bare));
        }
        arrived.push_back(Arrival{header.sequence(), std::move(reply), nullptr});
    } catch (const std::exception& e) {
        // The exception stops here because this runs for a runtime event and one unreadable reply
        // must not keep the following ones from being read. The result is TAKEN, and readReplies()
        // still stops after its batch.
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "unreadable reply",
                       [&] { return std::string("Failed to process reply. msg:") + e.what(); });
    }
    return Read::TAKEN;
}

// The kind goes to the throttle beside the text. Replies found too large at the head and at the
// payload use the same kind, so they count as one sort of event there.
void ReplyReader::warn(log4cplus::LogLevel level, const char* kind, const char* text) {
    m_throttle.log(m_logger, level, {}, kind, [text] { return std::string(text); });
}

} // namespace dov::kiv::zpb::detail::rr
