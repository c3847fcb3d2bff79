#pragma once

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zpbpublishertest {

using dov::kiv::zpb::detail::EventsHandler;
using dov::kiv::zpb::detail::ZpbKiv;
using dov::kiv::zpb::detail::ZpbKivEvent;

// A zpb runtime that only records what publishers ask of it and answers (or not) as a test
// wants. The DEALERs it hands out are connected to `hub`, a ROUTER the test reads, so that
// every frame a publisher sends can be inspected; `errorContext` makes DEALERs whose sends
// fail once the test shuts that context down.
class FakeZpbKiv : public ZpbKiv {
public:
    enum class Answer { AtOnce, Later, Never };

    struct Call {
        std::string endpoint;
        std::string identity;
        bool liveHandler;
    };

    // hubReceiveHwm: messages the hub queues per DEALER before it refuses more; 0 for no bound.
    explicit FakeZpbKiv(int hubReceiveHwm = 0) {
        hub.set(zmq::sockopt::rcvhwm, hubReceiveHwm);
        hub.set(zmq::sockopt::linger, 0);
        hub.bind(hubAddress());
    }

    ~FakeZpbKiv() override { joinAnswerers(); }

    // Waits for the late answers; a test calls it before it ends, so that no answering thread
    // still holds a publisher (perhaps its last share) when the test is over. An answering
    // thread may itself drop the last share of the runtime, and is then left to finish alone.
    void joinAnswerers() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.swap(answerers);
        }
        for (std::thread& t : threads) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }

    static std::shared_ptr<FakeZpbKiv> make() { return std::make_shared<FakeZpbKiv>(); }

    std::unique_ptr<zmq::socket_t> createDealer() override {
        std::lock_guard<std::mutex> lock(mutex);
        auto dealer = std::make_unique<zmq::socket_t>(useErrorContext ? errorContext : context,
                                                      zmq::socket_type::dealer);
        dealer->set(zmq::sockopt::routing_id, "dealer-" + std::to_string(++dealers));
        dealer->set(zmq::sockopt::linger, 0);
        if (dealerSendHwm >= 0) {
            dealer->set(zmq::sockopt::sndhwm, dealerSendHwm);
        }
        if (connectDealers) {
            dealer->connect(hubAddress());
        }
        return dealer;
    }

    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           std::weak_ptr<EventsHandler>& handler, const Properties&) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            registrations.push_back({endpoint, identity, !handler.expired()});
        }
        answer(registerAnswer, handler, dov::kiv::zpb::detail::REGISTERED);
    }

    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler) override {
        unregisterPublisher(endpoint, identity, handler, dov::kiv::util::Deadline::none());
    }

    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler,
                             const dov::kiv::util::Deadline& until) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            unregistrations.push_back({endpoint, identity, !handler.expired()});
            if (failUnregistrations > 0) {
                --failUnregistrations;
                throw std::runtime_error("runtime refused the unregistration");
            }
        }
        if (heldUp) {
            std::this_thread::sleep_until(until.earliest(dov::kiv::util::Deadline::after(HELD_UP_WAIT)).at());
        }
        answer(unregisterAnswer, handler, dov::kiv::zpb::detail::UNREGISTERED);
    }

    // The wire side: one message as the hub received it, without the DEALER's identity.
    std::vector<std::string> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
        std::vector<std::string> frames;
        zmq::pollitem_t item{hub.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0) {
            return frames;
        }
        zmq::message_t frame;
        bool first = true;
        do {
            (void)hub.recv(frame);
            if (!first) {
                frames.push_back(frame.to_string());
            }
            first = false;
        } while (frame.more());
        return frames;
    }

    std::vector<Call> registered() {
        std::lock_guard<std::mutex> lock(mutex);
        return registrations;
    }
    std::vector<Call> unregistered() {
        std::lock_guard<std::mutex> lock(mutex);
        return unregistrations;
    }

    // Stand-ins for the runtime operations publishers never use.
    void registerSubscriber(const std::string&, const std::string&, std::weak_ptr<EventsHandler>&) override {
        unused();
    }
    void registerSubscriber(const std::string&, const std::string&, std::weak_ptr<EventsHandler>&,
                            const Properties&) override {
        unused();
    }
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>&, std::weak_ptr<EventsHandler>&) override { unused(); }
    void registerClient(const std::string&, const std::string&, std::weak_ptr<EventsHandler>&,
                        const Properties&) override {
        unused();
    }
    void unregisterClient(const std::string&, std::weak_ptr<EventsHandler>&, std::shared_ptr<zmq::socket_t>&) override {
        unused();
    }
    RequestSend sendRequest(const std::string&, const std::string&, const std::string&, zmq::message_t&,
                            bool) override {
        unused();
    }
    // Every sample goes through the publisher's DEALER, to `hub`.
    std::shared_ptr<DirectPublish> directPublish(const std::string&) override { return nullptr; }
    void registerServer(const std::string&, std::weak_ptr<EventsHandler>&) override { unused(); }
    void registerServer(const std::string&, std::weak_ptr<EventsHandler>&, const Properties&) override { unused(); }
    void unregisterServer(const std::string&, std::weak_ptr<EventsHandler>&) override { unused(); }
    void unregisterServer(const std::string&, std::weak_ptr<EventsHandler>&, const dov::kiv::util::Deadline&) override {
        unused();
    }
    void postPolling(std::function<void()> task) override { task(); }
    bool onPollerThread() const override { return false; }

    // The runtime's thread held up: an unregistration waits for it as the runtime's does, for
    // the runtime's bound or until the caller's deadline, whichever comes first.
    static constexpr std::chrono::milliseconds HELD_UP_WAIT{5000};
    std::atomic<bool> heldUp{false};
    std::atomic<Answer> registerAnswer{Answer::AtOnce};
    std::atomic<Answer> unregisterAnswer{Answer::AtOnce};
    std::chrono::milliseconds laterDelay{100};
    int failUnregistrations = 0;
    bool connectDealers = true;
    bool useErrorContext = false;
    int dealerSendHwm = -1;

    zmq::context_t context;
    zmq::context_t errorContext;
    zmq::socket_t hub{context, zmq::socket_type::router};

private:
    std::string hubAddress() const {
        return "inproc://fake-zpb-hub-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    }

    static void deliver(std::weak_ptr<EventsHandler> handler, ZpbKivEvent event) {
        if (auto live = handler.lock()) {
            std::shared_ptr<zmq::socket_t> noSocket;
            live->events(noSocket, event);
        }
    }

    void answer(Answer how, std::weak_ptr<EventsHandler>& handler, ZpbKivEvent event) {
        if (how == Answer::AtOnce) {
            deliver(handler, event);
        } else if (how == Answer::Later) {
            std::lock_guard<std::mutex> lock(mutex);
            answerers.emplace_back([handler, event, delay = laterDelay] {
                std::this_thread::sleep_for(delay);
                deliver(handler, event);
            });
        }
    }

    [[noreturn]] static void unused() { throw std::logic_error("not used by publishers"); }

    std::mutex mutex;
    std::vector<Call> registrations;
    std::vector<Call> unregistrations;
    std::vector<std::thread> answerers;
    int dealers = 0;
};

// Keeps the records one logger writes while it lives, at every level.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName)
        : logger(log4cplus::Logger::getInstance(loggerName)), appender(new Appender(*this)) {
        previousLevel = logger.getLogLevel();
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger.addAppender(appender);
    }
    ~LogCapture() {
        logger.removeAppender(appender);
        logger.setLogLevel(previousLevel);
    }

    struct Record {
        log4cplus::LogLevel level;
        std::string message;
        std::string file;
        std::chrono::system_clock::time_point time;
    };

    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    std::vector<std::string> messages(log4cplus::LogLevel level) {
        std::vector<std::string> result;
        for (const Record& r : records()) {
            if (r.level == level) {
                result.push_back(r.message);
            }
        }
        return result;
    }

private:
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(LogCapture& owner) : owner(owner) {}
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard<std::mutex> lock(owner.mutex);
            owner.captured.push_back({event.getLogLevel(), event.getMessage(), event.getFile(),
                                      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                          event.getTimestamp())});
        }

    private:
        LogCapture& owner;
    };

    log4cplus::Logger logger;
    log4cplus::SharedAppenderPtr appender;
    log4cplus::LogLevel previousLevel;
    std::mutex mutex;
    std::vector<Record> captured;
};

} // namespace zpbpublishertest
