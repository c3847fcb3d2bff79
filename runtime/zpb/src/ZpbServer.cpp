#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/detail/BindingLoader.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/EntryPoints.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <chrono>
#include <utility>

namespace dov::kiv::zpb::detail::rr {
namespace {

constexpr std::chrono::milliseconds REGISTRATION_WAIT{5000};
// What createFrame0 makes: the version and the topic hash. A reply carries back no more of the
// request's topic frame than this.
constexpr std::size_t TOPIC_FRAME_SIZE = 8;

void sendFrames(zmq::socket_t& socket, const std::string& route, const std::string& topicFrame,
                const std::string& replyHeader, const std::string& bytes) {
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    const auto sendPart = [&socket](const std::string& part, zmq::send_flags flags) {
        return retryOnEintr([&] { return socket.send(zmq::buffer(part), flags); }).has_value();
    };
    if (!sendPart(route, more)) {
        return;
    }
    sendPart(topicFrame, more);
    sendPart(replyHeader, more);
    sendPart(bytes, zmq::send_flags::dontwait);
}

} // namespace

ZpbServer::ZpbServer(const std::string& endpoint, std::shared_ptr<ZpbKiv> zpbKiv, Kiv::Properties properties)
    : m_endpoint(endpoint), m_zpbKiv(std::move(zpbKiv)), m_kiv(m_zpbKiv), m_properties(std::move(properties)),
      m_maxMessageSize(dov::kiv::zpb::detail::maxMessageSize(m_properties)), m_logger(log4cplus::Logger::getInstance("qem.kiv.zpb.server")), m_pool(std::make_shared<detail::pollable_thread_pool>()) {
    std::weak_ptr<ZpbKiv> weakKiv = m_zpbKiv;
    std::weak_ptr<detail::pollable_thread_pool> weakPool = m_pool;
    m_pool->setNotifier([weakKiv, weakPool] {
        if (auto kiv = weakKiv.lock()) {
            kiv->postServing([weakPool] {
                if (auto pool = weakPool.lock()) {
                    while (pool->try_executing_one()) {
                    }
                }
            });
        }
    });
}

ZpbServer::~ZpbServer() {
    stop();
}

void ZpbServer::stop() {
    if (m_stopped.exchange(true)) {
        return;
    }
    m_pool->close();
    std::weak_ptr<EventsHandler> none;
    try {
        m_zpbKiv->unregisterServer(m_endpoint, none);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Unregistering server " << m_endpoint << " failed: " << e.what());
    }
}

void ZpbServer::start() {
    std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
    m_zpbKiv->registerServer(m_endpoint, handler, m_properties);
    if (m_registration.waitForAny(REGISTRATION_WAIT) != REGISTERED) {
        LOG4CPLUS_ERROR(m_logger, "ZpbServer could not serve " << m_endpoint);
        throw KivException("ZpbServer could not serve " + m_endpoint);
    }
}

std::string ZpbServer::normalizeServiceName(const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : "/" + name;
}

void ZpbServer::registerService(const std::string& name, std::shared_ptr<ZpbRrEntity>& entity) {
    if (!entity) {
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
    const util::ProcessEnd::Work work;
    if (!work.started()) {
        throw KivException("The process is ending: no service registration. Service: " + serviceName + " on " +
                           m_endpoint);
    }
    auto entry = reinterpret_cast<RegisterServiceEntryPoint>(
        dov::kiv::detail::findEntryPoint("zpb", libraryName, "Server_registerService", name));
    entry(this, servant, normalizeServiceName(serviceName), m_properties, m_kiv);
}

void ZpbServer::sendReply(zmq::socket_t& socket, const std::string& route, const std::string& topicFrame,
                          const std::string& replyHeader, const std::string& bytes) {
    if (m_zpbKiv->onServingThread()) {
        try {
            sendFrames(socket, route, topicFrame, replyHeader, bytes);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(m_logger, "Sending reply failed: code:" << e.num() << " msg:" << e.what());
        }
        return;
    }
    std::weak_ptr<ZpbServer> weak = weak_from_this();
    zmq::socket_t* target = &socket;
    m_zpbKiv->postServing([weak, target, route, topicFrame, replyHeader, bytes] {
        auto self = weak.lock();
        if (!self || self->m_registration.socket().get() != target) {
            return;
        }
        self->sendReply(*target, route, topicFrame, replyHeader, bytes);
    });
}

bool ZpbServer::events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    switch (event) {
    case REGISTERED:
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

template <typename Text>
void ZpbServer::warn(const std::string& peer, const char* kind, Text&& text) {
    m_throttle.log(m_logger, log4cplus::WARN_LOG_LEVEL, peer, kind, std::forward<Text>(text));
}

bool ZpbServer::fitsRequest(std::size_t payloadSize) const {
    MessageBudget budget = m_requestBudget;
    return budget.take(payloadSize);
}

bool ZpbServer::handleRequest(zmq::socket_t& socket) {
    std::string route;
    zmq::message_t topic;
    zmq::message_t headerFrame;
    try {
        if (!readFirstFrame(socket, route)) {
            return false;
        }
        readNextFrame(socket, topic);
        readNextFrame(socket, headerFrame);
    } catch (const std::exception& e) {
        warn(route, "malformed request",
             [&] { return std::string("Dropping malformed request on ") + m_endpoint + ": " + e.what(); });
        discardFrames(socket);
        return true;
    }
    // The route is the ROUTER's own frame, not the peer's; the rest counts against the bound.
    m_requestBudget = MessageBudget(m_maxMessageSize);
    if (!m_requestBudget.take(topic.size()) || !m_requestBudget.take(headerFrame.size())) {
        warn(route, "request too large", [&] {
            return "Dropping request over the message bound on " + m_endpoint + ": topic frame of " +
                   std::to_string(topic.size()) + " bytes, header of " + std::to_string(headerFrame.size()) + " bytes";
        });
        discardFrames(socket);
        return true;
    }
    dov::kiv::zpb::rr::ZpbHeader header;
    const bool usable = topic.size() >= TOPIC_FRAME_SIZE &&
                        getFrame0Version(std::string(topic.data<char>(), TOPIC_FRAME_SIZE)) == ZpbKiv::ZPB_VERSION &&
                        headerFrame.size() <= MAX_HEADER_SIZE &&
                        parseComplete(header, headerFrame.data(), headerFrame.size());
    if (!usable) {
        warn(route, "unusable topic frame or header", [&] {
            return "Dropping request with unusable topic frame or header on " + m_endpoint + ": topic frame " +
                   framePreview(topic.data(), topic.size()) + ", header of " + std::to_string(headerFrame.size()) +
                   " bytes";
        });
        discardFrames(socket);
        return true;
    }
    // What follows the version and the hash means nothing to us and is not sent back.
    const std::string topicFrame(topic.data<char>(), TOPIC_FRAME_SIZE);
    topic.rebuild();
    headerFrame.rebuild();
    dov::kiv::zpb::rr::ZpbHeader replyHeader;
    if (header.has_sequence()) {
        replyHeader.set_sequence(header.sequence());
    }
    std::string replyHeaderBytes;
    replyHeader.SerializePartialToString(&replyHeaderBytes);

    std::shared_ptr<ZpbRrEntity> entity;
    {
        std::lock_guard<std::mutex> lock(m_servicesMutex);
        if (auto found = m_services.find(getFrame0TopicId(topicFrame)); found != m_services.end()) {
            entity = found->second;
        }
    }
    if (!entity) {
        discardFrames(socket);
        warn(route, "no service",
             [&] { return "No service for topic frame " + util::hexStr(topicFrame) + " on " + m_endpoint; });
        dov::kiv::zpb::rr::ReplyHeader refusal;
        refusal.set_code(dov::kiv::zpb::rr::UNKNOWN_METHOD);
        refusal.set_message("No service registered for this topic");
        std::string bytes;
        refusal.SerializePartialToString(&bytes);
        sendReply(socket, route, topicFrame, replyHeaderBytes, bytes);
        return true;
    }
    try {
        entity->processRequest(socket, route, topicFrame, replyHeaderBytes, header);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Service " << entity->serviceName() << " failed on a request: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Service " << entity->serviceName() << " failed on a request");
    }
    // A request's frames beyond its payload are dropped one by one, never held together.
    discardFrames(socket);
    return true;
}

} // namespace dov::kiv::zpb::detail::rr
