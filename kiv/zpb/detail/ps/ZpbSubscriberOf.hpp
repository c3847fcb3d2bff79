#pragma once

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberReceiver.hpp>
#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

class ZpbSubscriberReceiver;

// A message of the subscriber's topic and type as received: the entity and its source time.
template <typename ST>
struct ZpbReceived {
    std::unique_ptr<ST> sample;
    double sourceTimestamp;
};

// What sets one zpb subscriber kind apart, for the half that faces applications (Facing):
// `texts`, whether its destructor closes a subscriber nobody closed (`closesWhenDestroyed`),
// and what becomes of the samples received together:
// accept(ZpbSubscriberOf<Facing, T, ST>&, std::vector<ZpbReceived<ST>>&).
// Specialised beside each subscriber kind.
template <typename Facing>
struct ZpbSubscriberKind;

// The half of a zpb subscriber that no sample type touches: its registration with the runtime
// and the subscription socket, the runtime's events, the messages taken off the socket together
// when it is readable (ZpbSubscriberReceiver, in the core), and the withdrawal of the
// registration on close. `deliver` is the typed half of a batch, handed this core.
class ZpbSubscriberCore : public EventsHandler, protected ZpbBasePubSub {
public:
    using ZpbBasePubSub::runtime;

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override;

protected:
    ZpbSubscriberCore(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                      const std::shared_ptr<ZpbKiv>& zpbKiv, int32_t typeHash, const ZpbSubscriberTexts& texts,
                      ZpbDeliver deliver);
    ~ZpbSubscriberCore() override;

    // Registers with the runtime as `handler` and returns once the subscription socket has arrived.
    void enrol(std::weak_ptr<EventsHandler> handler);

    // Withdraws the registration, waiting within the registration's bound for the runtime's
    // confirmation (not when the destructor calls it), and ends in CLOSED; false, with a
    // warning, when the subscriber was closed already.
    bool withdraw();

    // The destructor's close of a subscriber nobody closed, which withdraws the registration
    // without waiting; a failure is logged.
    void closeUnclosed(const std::function<void()>& close) noexcept;

    // Throws the refusal of a payload that the entity class does not parse.
    [[noreturn]] void undecodable() const;
    // A std::exception of decoding one arrival: logged as the reader logs a refused message,
    // the rest of the batch going on.
    void refused(const std::exception& e) const;

private:
    const ZpbSubscriberTexts& texts;
    const ZpbDeliver deliverBatch;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    const std::unique_ptr<ZpbSubscriberReceiver> reader;
    // The handler the registration was made with.
    std::weak_ptr<EventsHandler> handler;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    std::atomic<bool> destructing{false};
};

// A zpb subscriber of one topic of structure T (zpb entity class ST), over the
// application-facing half that holds the received samples (Facing: the queue engine or the map
// of most recent values, which makes it ZpbSubscriber or ZpbMrvSubscriber): registers the
// topic's subscription with the runtime and waits for its socket, parses the messages received
// together into entities for Facing, and withdraws the registration on close before Facing's
// own close. Lives under shared ownership (its delegator); the runtime holds it by weak
// reference only, as its events handler, and calls events() on its poller thread.
// Its kind (ZpbSubscriberKind<Facing>) says the rest.
template <typename Facing, typename T, typename ST>
class ZpbSubscriberOf : public Facing,
                        public std::enable_shared_from_this<ZpbSubscriberOf<Facing, T, ST>>,
                        public ZpbSubscriberCore {
    using Kind = ZpbSubscriberKind<Facing>;
    // For accept(), which works on Facing's protected half.
    friend Kind;

public:
    using QoSList = ZpbBasePubSub::QoSList;
    using ZpbSubscriberCore::runtime;

    ZpbSubscriberOf(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                    const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Facing(qos), ZpbSubscriberCore(uri, qos, properties, zpbKiv, static_cast<int32_t>(ZpbTypeHash<T>::value),
                                         Kind::texts, &deliver) {}

    // A subscriber nobody closed is closed here when its kind says so; the registration is then
    // withdrawn without waiting.
    ~ZpbSubscriberOf() override {
        if constexpr (Kind::closesWhenDestroyed) {
            closeUnclosed([this] { close(); });
        }
    }

    ZpbSubscriberOf(const ZpbSubscriberOf&) = delete;
    ZpbSubscriberOf& operator=(const ZpbSubscriberOf&) = delete;

    // Registers with the runtime and returns once the subscription socket has arrived. The
    // subscriber must already be owned by a std::shared_ptr.
    void init() {
        std::shared_ptr<EventsHandler> self = this->shared_from_this();
        enrol(self);
    }

    // Withdraws the registration (ZpbSubscriberCore::withdraw), then closes Facing, which
    // refuses further reads. Messages delivered while it waits are still received. Not to be
    // called from two threads at once.
    void close() override {
        if (withdraw()) {
            Facing::close();
        }
    }

    // The close once the process's end has begun (ZpbEntityEnd): Facing's close alone, which
    // ends the waits under way and refuses later reads as a close does, and starts no callback;
    // the registration stays with the runtime, whose threads the end leaves alone.
    void endWaits() { Facing::close(); }

private:
    // The typed half of a batch: one entity parsed from each payload, then all of them to the
    // kind in one accept(std::vector<ZpbReceived<ST>>&).
    static void deliver(void* core, std::vector<ZpbArrival>& arrivals) {
        auto& self = static_cast<ZpbSubscriberOf&>(*static_cast<ZpbSubscriberCore*>(core));
        self.received.clear();
        for (ZpbArrival& arrival : arrivals) {
            try {
                auto entity = std::make_unique<ST>();
                if (!entity->fromByteArray(arrival.payload.data(), arrival.payload.size())) {
                    self.undecodable();
                }
                self.received.push_back({std::move(entity), arrival.sourceTimestamp});
            } catch (const std::exception& e) {
                self.refused(e);
            }
        }
        if (self.received.empty()) {
            return;
        }
        // No entity of the batch stays here once it is delivered, whatever the kind threw.
        try {
            Kind::accept(self, self.received);
        } catch (...) {
            self.received.clear();
            throw;
        }
        self.received.clear();
    }

    // Only the runtime's thread receives.
    std::vector<ZpbReceived<ST>> received;
};

} // namespace dov::kiv::zpb::detail::ps
