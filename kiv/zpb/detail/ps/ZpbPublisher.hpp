#pragma once

#include <kiv/ps/detail/SerializingPublisher.hpp>
#include <kiv/zpb/detail/binding/CompleteMessage.hpp>
#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <network/uri.hpp>

#include <zpb.pb.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dov::kiv::zpb::detail::ps {

template <typename T, typename ST>
class ZpbInstancePublisher;
template <typename T, typename ST>
class ZpbPublisherDelegator;

// A sample as a zpb publisher sends it: its message's bytes, or why its publish refuses it.
struct ZpbSerializedSample : dov::kiv::ps::detail::SerializedSample {
    zmq::message_t frame;
    // Whether `frame` holds the bytes; an entity too large for protobuf has none.
    bool serialized = false;
    // The refusal of an incomplete entity, which is not serialised.
    std::string refusal;
};

// Publishes the samples of one topic of structure T (zpb entity class ST) on a DEALER socket
// of the zpb runtime, which forwards them to the topic's subscribers. Lives under shared
// ownership (its delegator and its instance publishers); the runtime holds it by weak
// reference only, as its events handler.
template <typename T, typename ST>
class ZpbPublisher : private ZpbBasePubSub<T, ST>,
                     public dov::kiv::ps::Publisher<T>,
                     public dov::kiv::ps::detail::SerializingPublisher<T>,
                     public EventsHandler,
                     public std::enable_shared_from_this<ZpbPublisher<T, ST>> {
    using Base = ZpbBasePubSub<T, ST>;

public:
    using Base::runtime;

    ZpbPublisher(const std::string& uri, const typename Base::QoSList& qos,
                 const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Base(uri, qos, properties, zpbKiv) {
        checkZpbUri(this->uri, true, true);
        const network::uri parsed(this->uri);
        const std::string topicName = parsed.path();
        topicIdHash = static_cast<int>(dov::kiv::util::topicNameHash(topicName));
        topicIdFrame = createFrame0(static_cast<unsigned int>(topicIdHash));
        endpoint = zpbEndpoint(parsed);
        socket = this->zpbKiv->createDealer();
        LOG4CPLUS_TRACE(logger, "ZpbPublisher topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                          << " topicIdFrame:" << dov::kiv::util::hexStr(topicIdFrame));
    }

    // Tears down a publisher that nobody closed: unregisters it without waiting for the
    // runtime's answer, since the runtime can no longer reach a handler that is going away.
    ~ZpbPublisher() override {
        if (this->state.load() != CLOSED) {
            destroying.store(true);
            closeFromDestructor(
                logger, [this] { close(); }, [this] { return "Unregistering ZpbPublisher " + endpoint; });
        }
    }

    // Registers with the runtime and waits for its confirmation. The publisher must already
    // be owned by a std::shared_ptr, since the runtime is handed a weak reference to it.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register ZpbPublisher with KIV ");
        const std::string identity = getSocketIdentity(*socket);
        this->registration.enrol(
            this->shared_from_this(),
            [&](std::weak_ptr<EventsHandler>& handler) {
                this->zpbKiv->registerPublisher(endpoint, identity, handler, this->properties);
            },
            logger, "ZpbPublisher did not receive registered event");
        slowJoinerDelay(this->properties);
        EntityState expected = INITIALIZING;
        this->state.compare_exchange_strong(expected, INITIALIZED);
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        if (event == REGISTERED) {
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for ZpbPublisher ");
            this->registration.registered(socket);
        } else if (event == UNREGISTERED) {
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ZpbPublisher ");
            this->registration.unregistered();
        }
        return true;
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return this->zpbKiv; }

    // Instance publishers are made by the delegator, which also lists them for close().
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw dov::kiv::IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(nullptr, data, timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(&timestamp, data, timeout);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return serializeSample(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& serialized,
                           const std::chrono::milliseconds& timeout) override {
        internalPublish(timestamp, dynamic_cast<ZpbSerializedSample&>(serialized), timeout);
    }

    // Withdraws the registration, closes the instance publishers and ends in CLOSED. Waits for
    // the runtime's thread and its confirmation within the registration's bound, except when the
    // destructor calls it (Registration::withdraw). A failed unregistration leaves everything as
    // it was, so that a later close() retries.
    void close() override {
        if (this->state.load() == CLOSED) {
            return;
        }
        std::lock_guard<std::mutex> lock(publishMutex);
        // A close that overlapped this one may have finished while this one waited for the lock.
        if (this->state.load() == CLOSED) {
            return;
        }
        // A publisher going away gives its endpoint back before its last owner's release
        // returns, without waiting for the answer the runtime can no longer deliver.
        std::weak_ptr<EventsHandler> handler;
        if (!destroying.load()) {
            handler = this->shared_from_this();
        }
        const std::string identity = getSocketIdentity(*socket);
        this->registration.withdraw(handler, [&](std::weak_ptr<EventsHandler>& answered, const util::Deadline& until) {
            this->zpbKiv->unregisterPublisher(endpoint, identity, answered, until);
        });
        {
            std::lock_guard<std::mutex> listLock(instancePublishersMutex);
            for (ZpbInstancePublisher<T, ST>* instancePublisher : instancePublishers) {
                static_cast<dov::kiv::ps::InstancePublisher<T>*>(instancePublisher)->close();
            }
        }
        this->state.store(CLOSED);
    }

    // The close once the process's end has begun (ZpbEntityEnd): the publisher and its instance
    // publishers refuse every later publish, and a publish waiting for its socket gives up,
    // without the wait for the publishes under way and without the runtime, whose threads the
    // end leaves alone.
    void endWaits() {
        {
            std::lock_guard<std::mutex> listLock(instancePublishersMutex);
            for (ZpbInstancePublisher<T, ST>* instancePublisher : instancePublishers) {
                static_cast<dov::kiv::ps::InstancePublisher<T>*>(instancePublisher)->close();
            }
        }
        this->state.store(CLOSED);
    }

private:
    friend class ZpbInstancePublisher<T, ST>;
    friend class ZpbPublisherDelegator<T, ST>;

    // Gives subscribers that connect just after the registration time to subscribe before the
    // first sample leaves, since a subscription made later does not see earlier samples.
    static void slowJoinerDelay(const dov::kiv::Kiv::Properties& properties) {
        const long delayMs = dov::kiv::util::getLongProperty(properties, "zpb.ps.slowJoinerDelayMs", 0);
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    }

    // The publish path of the publisher and of all its instance publishers: one message of
    // three frames (topic frame, header, entity bytes), sent without blocking and retried with
    // a doubling back-off until the socket has taken it or the deadline has passed.
    void internalPublish(const double* timestamp, const T& data, const std::chrono::milliseconds& timeout) {
        publishFrame(timestamp, timeout, [&](zmq::message_t& frame) {
            const ST& entity = obtainImpl<T, ST>(data, logger);
            if constexpr (binding::HasProtobufMessage<ST>::value) {
                const std::string refusal = binding::entityIncompleteness(entity.protobufMessage());
                if (!refusal.empty()) {
                    binding::refuseIncomplete(refusal, logger);
                }
            }
            return entity.toByteArray(frame);
        });
    }

    // The publish path of a sample serialised before: the same checks, in the same order, of
    // what was taken from the sample then.
    void internalPublish(const double* timestamp, ZpbSerializedSample& serialized,
                         const std::chrono::milliseconds& timeout) {
        publishFrame(timestamp, timeout, [&](zmq::message_t& frame) {
            if (!serialized.refusal.empty()) {
                binding::refuseIncomplete(serialized.refusal, logger);
            }
            if (!serialized.serialized) {
                return false;
            }
            frame.copy(serialized.frame);
            return true;
        });
    }

    static std::unique_ptr<ZpbSerializedSample> serializeSample(const T& data) {
        const auto* entity = dynamic_cast<const ST*>(&data);
        if (entity == nullptr) {
            return nullptr;
        }
        auto serialized = std::make_unique<ZpbSerializedSample>();
        if constexpr (binding::HasProtobufMessage<ST>::value) {
            serialized->refusal = binding::entityIncompleteness(entity->protobufMessage());
            if (!serialized->refusal.empty()) {
                return serialized;
            }
        }
        serialized->serialized = entity->toByteArray(serialized->frame);
        return serialized;
    }

    // `entityFrame` fills the entity frame from the sample, or refuses the sample by throwing
    // or by answering false (it could not be serialised).
    template <typename EntityFrame>
    void publishFrame(const double* timestamp, const std::chrono::milliseconds& timeout, EntityFrame&& entityFrame) {
        this->checkState();
        dov::kiv::util::checkTimeout(timeout, [this] {
            // Written to the log as well as thrown.
            const char* message = "negative timeout given to publish";
            LOG4CPLUS_ERROR(logger, message);
            return message;
        });
        std::lock_guard<std::mutex> lock(publishMutex);
        // A close that this publish waited for has withdrawn the socket from the runtime: the
        // sample would go nowhere.
        if (this->state.load() == CLOSED) {
            this->checkState();
        }
        // On the wall clock, which also stamps the sample.
        auto now = std::chrono::system_clock::now();
        const auto deadline = dov::kiv::util::SystemDeadline::after(timeout, now);

        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_topic_id(static_cast<uint32_t>(topicIdHash));
        header.set_type_hash(typeHash);
        header.set_source_timestamp(
            timestamp != nullptr
                ? *timestamp
                : static_cast<double>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) /
                      1000000000.0);
        header.set_sequence(static_cast<int32_t>(sequence));
        ++sequence;
        std::string zpbHeaderFrame;
        header.SerializePartialToString(&zpbHeaderFrame);

        zmq::message_t zpbDataEntityFrame;
        const bool serialized = entityFrame(zpbDataEntityFrame);
        if (deadline.passed(now)) {
            throw dov::kiv::TimeoutException("timeout");
        }
        if (!serialized) {
            const std::string message = "Zpb data entity failed to serialize";
            LOG4CPLUS_ERROR(logger, message);
            throw dov::kiv::KivException(message);
        }
        int64_t backoffMs = 1;
        for (;;) {
            // The socket takes the frame it is handed: each attempt hands it a share of the
            // entity frame, which copies no bytes of a long one.
            zmq::message_t zpbDataEntityMsg;
            zpbDataEntityMsg.copy(zpbDataEntityFrame);
            if (attemptSend(zpbHeaderFrame, zpbDataEntityMsg)) {
                return;
            }
            const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.left(now)).count();
            if (remainingMs <= 0) {
                throw dov::kiv::TimeoutException("timeout");
            }
            // Closed meanwhile without the wait for this publish (endWaits): refused as closed.
            this->checkState();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(backoffMs, remainingMs)));
            backoffMs = backoffMs > remainingMs ? backoffMs : backoffMs * 2;
            now = std::chrono::system_clock::now();
            if (deadline.passed(now)) {
                throw dov::kiv::TimeoutException("timeout");
            }
        }
    }

    // One attempt; whether the socket took the whole message. A message the socket refuses
    // (EAGAIN: no peer, or the high-water mark reached) fails the attempt like an error does,
    // and no attempt leaves part of a message behind for the next one to extend (sendMessage).
    bool attemptSend(const std::string& zpbHeaderFrame, zmq::message_t& zpbDataEntityMsg) {
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Publisher's dealer socket sending topicIdFrame:" << dov::kiv::util::hexStr(topicIdFrame));
            LOG4CPLUS_TRACE(logger, "Publisher's dealer socket sending zpbHeaderFrameMsg:"
                                        << dov::kiv::util::hexStr(zpbHeaderFrame));
            LOG4CPLUS_TRACE(logger, "Publisher's dealer socket sending zpbDataEntityMsg:"
                                        << dov::kiv::util::hexStr(zpbDataEntityMsg.data(), zpbDataEntityMsg.size()));
        }
        const SendOutcome sent = dov::kiv::zpb::detail::sendMessage(*socket, {topicIdFrame, zpbHeaderFrame, zpbDataEntityMsg});
        if (sent.error != 0) {
            LOG4CPLUS_ERROR(logger, (sent.frame == 0 ? "Sending first fragment (topicIdFrame) failed: code:"
                                                     : "Sending zpbHeaderFrame and zpbDataEntity failed: code:")
                                        << sent.error << " msg:" << sent.text);
        }
        return sent.sent();
    }

    int topicIdHash = 0;
    const uint32_t typeHash = ZpbTypeHash<T>::value;
    std::string topicIdFrame;
    std::string endpoint;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.publisher");
    std::atomic<bool> destroying{false};
    std::unique_ptr<zmq::socket_t> socket;
    uint32_t sequence = 0;
    std::mutex publishMutex;
    std::list<ZpbInstancePublisher<T, ST>*> instancePublishers;
    std::mutex instancePublishersMutex;
};

// Publishes through its publisher, bound to one sample of the topic (copied at creation),
// which serves as the template of createDataEntity(). Owned by the application alone; holds
// one share of the publisher and is listed by it so that the publisher's close() closes it.
template <typename T, typename ST>
class ZpbInstancePublisher : public dov::kiv::ps::InstancePublisher<T>,
                             public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    ZpbInstancePublisher(std::shared_ptr<ZpbPublisher<T, ST>> publisher, const T& instance)
        : publisher(std::move(publisher)) {
        boundSample.copy(obtainImpl<T, ST>(instance, logger));
    }

    // Leaves the publisher's list, also once the process's end has begun, when the publisher's
    // close still closes what the list holds; not in a forked child, where its lock may have
    // stayed taken.
    ~ZpbInstancePublisher() override {
        closed.store(true);
        const ZpbEntityEnd::LettingGo release(publisher->runtime());
        if (!release.leavesAlone() || release.endsWaits()) {
            std::lock_guard<std::mutex> lock(publisher->instancePublishersMutex);
            publisher->instancePublishers.remove(this);
        }
        release.keep(publisher);
    }

    ZpbInstancePublisher(const ZpbInstancePublisher&) = delete;
    ZpbInstancePublisher& operator=(const ZpbInstancePublisher&) = delete;

    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(instanceMutex);
        checkState();
        return std::shared_ptr<T>(boundSample.clone());
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return publisher->getKiv(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(instanceMutex);
        checkState();
        publisher->internalPublish(nullptr, data, timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(instanceMutex);
        checkState();
        publisher->internalPublish(&timestamp, data, timeout);
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return ZpbPublisher<T, ST>::serializeSample(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& serialized,
                           const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(instanceMutex);
        checkState();
        publisher->internalPublish(timestamp, dynamic_cast<ZpbSerializedSample&>(serialized), timeout);
    }

    // Never waits for a publish in progress: that one finishes, later ones are refused.
    void close() override { closed.store(true); }

private:
    void checkState() const {
        if (closed.load()) {
            const std::string message = "InstanceZpbPublisher closed";
            if (ZpbEntityEnd::mayLog()) {
                LOG4CPLUS_DEBUG(logger, message);
            }
            throw dov::kiv::IllegalStateException(message);
        }
    }

    const std::shared_ptr<ZpbPublisher<T, ST>> publisher;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.publisher");
    std::atomic<bool> closed{false};
    std::mutex instanceMutex;
    ST boundSample;
};

} // namespace dov::kiv::zpb::detail::ps
