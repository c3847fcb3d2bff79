#pragma once

#include "ClientLoop.hpp"
#include "NotificationQueue.hpp"
#include "PendingCalls.hpp"
#include "ReplyReader.hpp"

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/ClientRrEntity.hpp>
#include <dov/kiv/util/ClosableWaits.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/util/ReplyTimeQoS.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Registration.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <boost/thread/future.hpp>

#include <google/protobuf/message_lite.h>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// The transport of one command client: its DEALER socket, its registration with the zpb
// runtime, the connection state and listeners; its calls waiting for their replies are a
// PendingCalls, the replies are read by a ReplyReader. It knows the service only by its type
// hash and its reply type, so that it is compiled once for every service.
// An asynchronous call ends on the client loop: its reply decoded there, or its failure set
// there, the calls that end together in one task. A synchronous call ends where its outcome
// is learnt (CallForm).
class ClientTransport : public EventsHandler,
                        public std::enable_shared_from_this<ClientTransport>,
                        public virtual dov::kiv::rr::ClientRrEntity {
public:
    static constexpr int STATE_NEW = 0;
    static constexpr int STATE_INITIALIZED = 1;
    static constexpr int STATE_CLOSED = 2;

    // `typeHash`: the service's, which every request carries; `replyType`: its reply envelope.
    ClientTransport(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                    const std::shared_ptr<ZpbKiv>& zpbKiv, std::shared_ptr<ClientLoop> loop, uint32_t typeHash,
                    ReplyType replyType);
    ~ClientTransport() override;

    // The call time-out in milliseconds from the list's reply time (getReplyTimeQoS): a
    // reply-time QoS wins, else the property, else none. One too long for the clock is none; a
    // negative one is 0, which fails every call at the next sweep.
    static long callTimeout(long replyTime, const Kiv::Properties& properties);

    // Registers with the runtime and waits for its confirmation; starts the watchdog.
    void init();

    std::shared_ptr<Kiv> getKiv() const override;
    boost::future<void> asyncConnect() override;
    dov::kiv::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;
    void close() override;

    // What close() does but for the runtime and the client's watchdog, the close once the
    // process's end has begun (ZpbEntityEnd): the calls under way fail ("Client disconnected"),
    // which wakes their waits and futures, and later calls are refused as on a closed client;
    // the runtime, whose threads the end leaves alone, does not hear of it.
    void endWaits();
    // After endWaits, once the end leaves the client alone: its watchdog, told to stop, is
    // waited for until `deadline` (a moment more when that has passed), so that its thread is
    // not left unjoined once it has ended. Not from the watchdog's own thread, which is left to
    // end by itself.
    void joinWatchdogBy(std::chrono::steady_clock::time_point deadline) noexcept;

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override;

    void checkState() const;

    // Refuses, as a KivException that says why and what to do instead, what (a synchronous
    // call, or a wait for the future of a call) when made on a thread where it could never end:
    // the thread that reads this client's replies, completes its calls or serves its requests.
    void refuseWaitHere(const char* what) const;

    // Sends one request, which carries its request header already; the future yields what
    // decode makes of its reply. A synchronous caller has been refused already where its wait
    // could never end.
    boost::future<std::string> sendRequest(google::protobuf::MessageLite& request, util::tracing::SpanPtr span,
                                           ReplyDecoder decode, CallForm form);

    // Fails every request that has waited longer than the call time-out.
    void checkForPendingRequestsTimeout();

    long callTimeoutMs() const { return m_callTimeout; }
    // The reply time of the client's QoS list (getReplyTimeQoS), which bounds a synchronous call.
    long replyTimeMs() const { return m_replyTime; }
    // The call time-out as a bound of a wait (util::replyTimeBound).
    std::chrono::milliseconds callBound() const;
    bool hasWatchdog() const { return m_watchdog.valid(); }

private:
    struct WaitCheck;

    void notifyListeners(bool connected);
    ZpbKiv::RequestSend send(const std::string& headerBytes, zmq::message_t& payload, bool othersAwaited);
    void sendHeartbeat();
    // Reads the replies that wait, a batch at most, and ends their calls; false once it found
    // nothing more to read.
    bool readReplies();
    // Reads the next reply into m_arrived; false when none waited.
    bool readReply(zmq::socket_t& socket);
    void watch();

    const std::string m_uri;
    const Kiv::RrQosList m_qos;
    const Kiv::Properties m_properties;
    const std::shared_ptr<ZpbKiv> m_zpbKiv;
    const std::shared_ptr<ClientLoop> m_loop;
    const uint32_t m_typeHash;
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
    std::vector<PendingCalls::Arrival> m_arrived;
    // Under the pending calls' lock, with the table.
    std::atomic<bool> m_connected{false};
    std::unique_ptr<boost::promise<void>> m_connectPromise;
    std::atomic<bool> m_destroying{false};
    std::string m_heartbeatHeader;
    std::shared_ptr<NotificationQueue> m_listeners;
    const int64_t m_maxMessageSize;
    mutable util::LogThrottle m_throttle;
    long m_replyTime = util::NO_REPLY_TIME;
    long m_callTimeout = util::NO_REPLY_TIME;
    std::future<void> m_watchdog;
    std::atomic<std::thread::id> m_watchdogThread{};
    // The watchdog's sleep between two sweeps, which endWaits ends at once.
    util::ClosableWaits m_watchdogSleeps;
    PendingCalls m_calls{m_loop, m_logger};
    ReplyReader m_replies;
};

} // namespace dov::kiv::zpb::detail::rr
