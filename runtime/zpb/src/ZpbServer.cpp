/*
 * Serves the requests of one endpoint from a ROUTER socket that the runtime owns and polls.
 * start() enrols the server, and the runtime then calls events(), which takes the socket over and
 * passes readable events to handleRequest(). That reads route and head, finds the entity by topic
 * hash and leaves the payload to it; sendReply() carries answers back, moving to the serving
 * thread when called elsewhere. The service map is shared between registering threads and the
 * serving path and is guarded by m_servicesMutex. The server must be held by a shared_ptr before
 * start() is called.
 */
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/detail/BindingLoader.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/EntryPoints.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Refusals.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <chrono>
#include <utility>

namespace dov::kiv::zpb::detail::rr {
namespace {

// One text for the six refusals in which the frames arrived but the topic frame or the header
// cannot be used.
constexpr const char* UNUSABLE = "Dropping request with unusable topic frame or header on {where}: topic frame "
                                 "{topic}, header of {headerBytes} bytes";

// A server drops what it cannot serve and tells the peer nothing; each record is held back per
// peer. A request's payload is the dispatcher's to judge, which answers the peer.
const Judgements REQUEST_REFUSALS{
    {Refusal::HEAD_TOO_FEW_FRAMES,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "malformed request",
      "Dropping malformed request on {where}: Message has too few frames"}},
    {Refusal::PAYLOAD_TOO_FEW_FRAMES,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "malformed request",
      "Dropping malformed request on {where}: Message has too few frames"}},
    {Refusal::HEAD_TOO_LARGE,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "request too large",
      "Dropping request over the message bound on {where}: topic frame of {topicBytes} bytes, header of "
      "{headerBytes} bytes"}},
    {Refusal::PAYLOAD_TOO_LARGE,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "request too large",
      "Dropping request over the message bound on {where}: topic frame of {topicBytes} bytes, header of "
      "{headerBytes} bytes"}},
    {Refusal::SHORT_TOPIC, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::OTHER_TOPIC, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::OTHER_VERSION, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::BAD_HEADER, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::NO_SEQUENCE, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::OTHER_TYPE, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "unusable topic frame or header", UNUSABLE}},
    {Refusal::SURPLUS_FRAMES,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "malformed request", "Dropping malformed request on {where}"}},
    {Refusal::UNDECODABLE,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "malformed request", "Dropping malformed request on {where}"}},
    {Refusal::UNREADABLE,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "malformed request", "Dropping malformed request on {where}: {error}"}},
};

} // namespace

// Members are initialised in the order the class declares them, so m_properties must be declared
// before m_maxMessageSize, which is computed from the member because the parameter has been moved
// from.
ZpbServer::ZpbServer(const std::string& endpoint, std::shared_ptr<ServingRuntime> runtime, std::shared_ptr<Kiv> kiv,
                     Kiv::Properties properties)
    : m_endpoint(endpoint), m_runtime(std::move(runtime)), m_kiv(std::move(kiv)), m_properties(std::move(properties)),
      m_maxMessageSize(dov::kiv::zpb::detail::maxMessageSize(m_properties)), m_logger(log4cplus::Logger::getInstance("qem.kiv.zpb.server")), m_pool(std::make_shared<ServingExecutor>()) {
    // The pool keeps the notifier, so a strong pointer to the pool in it would be a cycle that
    // never frees the pool. The weak pointer to the runtime keeps the pool from prolonging the
    // runtime's life.
    std::weak_ptr<ServingRuntime> weakRuntime = m_runtime;
    std::weak_ptr<ServingExecutor> weakPool = m_pool;
    m_pool->setNotifier([weakRuntime, weakPool] {
        if (auto runtime = weakRuntime.lock()) {
            runtime->postServing([weakPool] {
                if (auto pool = weakPool.lock()) {
                    // Runs until try_executing_one() returns false, so one posted job may also run
                    // tasks whose own notification is still to come; that later job then finds
                    // nothing to do. The locked pointer keeps the pool alive during the loop.
                    while (pool->try_executing_one()) {
                    }
                }
            });
        }
    });
}

ZpbServer::~ZpbServer() {
    // shared_from_this() would throw in a destructor, which is why stop() works with this and an
    // empty handler. After an earlier stop() this call returns at once.
    stop();
}

void ZpbServer::stop() {
    // The exchange lets one caller through. A second caller returns at once, possibly while the
    // first is still waiting for the withdrawal.
    if (m_stopped.exchange(true)) {
        return;
    }
    m_pool->close();
    // The serving thread is given as long as the registration could still be answered
    // (Registration::withdraw): a server whose registration went unanswered waits no longer.
    try {
        m_registration.withdraw({}, [this](std::weak_ptr<EventsHandler>& none, const util::Deadline& until) {
            m_runtime->unregisterServer(m_endpoint, none, until);
        });
    } catch (const std::exception& e) {
        // The failure is logged and goes no further, because stop() also runs in the destructor,
        // where an escaping exception would end the process.
        LOG4CPLUS_ERROR(m_logger, "Unregistering server " << m_endpoint << " failed: " << e.what());
    }
}

// Requires a shared_ptr owner, otherwise shared_from_this() throws std::bad_weak_ptr. The
// runtime's answer arrives through events(), as REGISTERED with the socket or as UNREGISTERED.
void ZpbServer::start() {
    // An endpoint the runtime cannot bind is answered at once, by UNREGISTERED.
    m_registration.enrol(
        std::static_pointer_cast<EventsHandler>(shared_from_this()),
        [this](std::weak_ptr<EventsHandler>& handler) { m_runtime->registerServer(m_endpoint, handler, m_properties); },
        m_logger, "ZpbServer could not serve " + m_endpoint, Registration::Answer::FIRST);
}

// Puts a slash in front of a name that lacks one: "ping" becomes "/ping", "/ping" stays as it is
// and an empty name becomes "/". Both registerService() overloads use it, so either spelling leads
// to the same service.
std::string ZpbServer::normalizeServiceName(const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : "/" + name;
}

// Files the entity under the hash of its normalised name, the key handleRequest() looks up by
// topicId(). A later registration with the same hash replaces the earlier entity.
void ZpbServer::registerService(const std::string& name, std::shared_ptr<ZpbRrEntity>& entity) {
    if (!entity) {
        // With null refused here, an empty entity in handleRequest() can only mean that no service
        // was found.
        throw KivException("Empty service entity for " + name);
    }
    const uint32_t hash = util::topicNameHash(normalizeServiceName(name));
    std::lock_guard<std::mutex> lock(m_servicesMutex);
    m_services[hash] = entity;
}

void ZpbServer::registerService(const std::string& serviceName,
                                const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                                const std::string& libraryName, const std::string& name) {
    // A making, refused without a record once the process's end has begun (util::ProcessEnd).
    const util::ProcessEnd::Pass work;
    // The pass lives until the function returns, so the entry point below runs while it is held.
    if (!work.started()) {
        throw KivException("The process is ending: no service registration. Service: " + serviceName + " on " +
                           m_endpoint);
    }
    // The lookup is by name, so the compiler cannot check the cast: the exported function must
    // have exactly the signature of RegisterServiceEntryPoint.
    auto entry = reinterpret_cast<RegisterServiceEntryPoint>(
        dov::kiv::detail::findEntryPoint("zpb", libraryName, "Server_registerService", name));
    entry(this, servant, normalizeServiceName(serviceName), m_properties, m_kiv);
}

// ZeroMQ sockets must not be used from several threads at once, so the reply is sent directly only
// on the serving thread; from any other thread a copy of its frames is posted there.
void ZpbServer::sendReply(zmq::socket_t& socket, const std::string& route, const std::string& topicFrame,
                          const std::string& replyHeader, const std::string& bytes) {
    if (m_runtime->onServingThread()) {
        // A ROUTER drops what it cannot route or queue without a word; only a failure is told.
        const SendOutcome sent = sendMessage(socket, {route, topicFrame, replyHeader, bytes});
        if (sent.error != 0) {
            LOG4CPLUS_ERROR(m_logger, "Sending reply failed: code:" << sent.error << " msg:" << sent.text);
        }
        return;
    }
    // Held weakly, so a waiting reply does not keep the server alive.
    std::weak_ptr<ZpbServer> weak = weak_from_this();
    zmq::socket_t* target = &socket;
    m_runtime->postServing([weak, target, route, topicFrame, replyHeader, bytes] {
        auto self = weak.lock();
        // By the time the job runs the server may be gone or its socket given up or replaced. The
        // raw pointer is therefore only compared until it proves to be the registered socket;
        // otherwise the reply is dropped.
        if (!self || self->m_registration.socket().get() != target) {
            return;
        }
        // Now on the serving thread, so this call takes the direct branch above and does not post
        // again.
        self->sendReply(*target, route, topicFrame, replyHeader, bytes);
    });
}

// Called by the runtime. Only POLLER_READABLE can return false, when there is no socket or
// handleRequest() found no request to begin.
bool ZpbServer::events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    switch (event) {
    case REGISTERED:
        // Done before registered() records the socket, so the pool has its owner thread by the
        // time the registration is seen to have succeeded.
        m_pool->setOwnerThread();
        m_registration.registered(socket);
        break;
    case UNREGISTERED:
        m_registration.unregistered();
        break;
    case POLLER_READABLE:
        return socket && handleRequest(*socket);
    default:
        break;
    }
    return true;
}

// Judges are made for each refusal, while the throttle they are given is the member that warn()
// uses too.
RefusalJudge ZpbServer::refusals() { return RefusalJudge(REQUEST_REFUSALS, m_logger, m_throttle); }

// The text may be a callable, as in handleRequest(), so that the string need not be built before
// the throttle is asked.
template <typename Text>
void ZpbServer::warn(const std::string& peer, const char* kind, Text&& text) {
    m_throttle.log(m_logger, log4cplus::WARN_LOG_LEVEL, peer, kind, std::forward<Text>(text));
}

// Returns false only if beginRouted() does; a request that was refused, unknown, failed or dropped
// still returns true, because a message was taken from the socket.
bool ZpbServer::handleRequest(zmq::socket_t& socket) {
    // The route is the ROUTER's own frame, not the peer's; the rest counts against the bound.
    MessageReader request(socket, m_maxMessageSize);
    // Both are declared outside the try block: the catch needs the route, and the entity is called
    // after the block.
    Routing routing;
    std::shared_ptr<ZpbRrEntity> entity;
    try {
        if (!request.beginRouted(routing.route)) {
            return false;
        }
        const std::string& route = routing.route;
        // A refused head ends the request before any service lookup and without a reply. The
        // reader is passed along so that the record can describe the frames.
        if (const ReadResult head = request.readHead(TopicCheck::SAME_VERSION); head != ReadResult::READ) {
            refusals().judge(headRefusal(head), {m_endpoint, {}, {}, {}, &request}, route);
            return true;
        }
        // What follows the version and the hash means nothing to us and is not sent back.
        routing.topicFrame = request.topicIdentity();
        dov::kiv::zpb::rr::ZpbHeader replyHeader;
        // Without this check a missing sequence would be sent back as an explicit zero.
        if (request.header().has_sequence()) {
            replyHeader.set_sequence(request.header().sequence());
        }
        // Partial serialisation does not check required fields, so an incomplete header is no
        // error here.
        replyHeader.SerializePartialToString(&routing.replyHeader);
        {
            // The shared_ptr is copied and the lock released before the entity runs. A servant can
            // thus register services without a deadlock, and an entity replaced meanwhile lives
            // until this request is done.
            std::lock_guard<std::mutex> lock(m_servicesMutex);
            if (auto found = m_services.find(request.topicId()); found != m_services.end()) {
                entity = found->second;
            }
        }
        // Unlike a refused head, an unknown topic is answered: route, topic frame and reply header
        // are known by now, so the peer can be told.
        if (!entity) {
            request.discard();
            warn(route, "no service", [&] {
                return "No service for topic frame " + util::hexStr(routing.topicFrame) + " on " + m_endpoint;
            });
            dov::kiv::zpb::rr::ReplyHeader refusal;
            refusal.set_code(dov::kiv::zpb::rr::UNKNOWN_METHOD);
            refusal.set_message("No service registered for this topic");
            std::string bytes;
            refusal.SerializePartialToString(&bytes);
            sendReply(socket, routing.route, routing.topicFrame, routing.replyHeader, bytes);
            return true;
        }
    } catch (const std::exception& e) {
        // The route is still empty if the exception came before beginRouted() had filled it.
        refusals().judge(Refusal::UNREADABLE, {m_endpoint, {}, {}, e.what()}, routing.route);
        return true;
    }
    // The servant is the application's code: none runs once the process's end has begun, and the
    // request is dropped.
    const ZpbEntityEnd::ApplicationRun serving;
    // Like the pass in registerService(), serving stays in scope until processRequest() has
    // returned.
    if (!serving.started()) {
        request.discard();
        return true;
    }
    try {
        // The payload is still unread and is the entity's to take from the reader. The routing
        // holds the route, topic frame and reply header that sendReply() expects.
        entity->processRequest(request, routing);
    } catch (const std::exception& e) {
        // Exceptions of the servant end here, so one failing request does not stop the serving of
        // later ones. No reply is sent from here.
        LOG4CPLUS_ERROR(m_logger, "Service " << entity->serviceName() << " failed on a request: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Service " << entity->serviceName() << " failed on a request");
    }
    // A request's frames beyond its payload go with the reader, one by one, never held together.
    return true;
}

} // namespace dov::kiv::zpb::detail::rr
