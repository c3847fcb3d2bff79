#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include "Core.hpp"
#include "NetworkSupport.hpp"
#include "RuntimeLimits.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace dov::kiv::zpb::detail {
namespace {

using runtime::COMMAND_WAIT;
using runtime::Core;
using runtime::holdNetworkSupport;

// The zpb runtime's part of the end of the process (util::ProcessEnd), enlisted as the first
// runtime is made, once the runtime's statics exist (ZeroMQ's network support among them), so
// that the end runs before their teardown. What it refuses once the end has begun: the makings
// of entities, servers and service registrations, and the application's code on the runtime's
// threads (deliveries to subscriptions, servants: ZpbEntityEnd::ApplicationRun). What it ends:
// nothing; the runtime's threads go on until the process is gone (one of them may be the one
// ending it), serving what the application's threads still publish, read and call. What it
// keeps for good: the runtimes and entities let go of or closed from then on, left as they
// are, their waits ended (ZpbEntityEnd::LettingGo).
class ZpbRuntimePart final : public util::ProcessEnd::Part {
public:
    void end(std::chrono::steady_clock::time_point) noexcept override {}
};

// The runtime's threads and sockets are made once network support is held: the part comes
// after the statics of both.
void enlistTheRuntimePart() {
    static std::once_flag enlisted;
    std::call_once(enlisted,
                   [] { util::ProcessEnd::enlist(std::make_shared<ZpbRuntimePart>(), util::ProcessEnd::Stage::bindings); });
}

// The runtime as the bindings see it: every call handed to the thread that owns what it
// touches (Core.hpp).
class ZpbKivRuntime final : public ZpbKiv {
public:
    ZpbKivRuntime() : m_core((holdNetworkSupport(), enlistTheRuntimePart(), std::make_shared<Core>())) {
        m_core->start();
    }

    // The parent's runtime in a forked child, and one let go of once the process is ending,
    // is kept as it is for the rest of the process: its threads are not there to end, or may
    // be the one ending the process.
    ~ZpbKivRuntime() override {
        const ZpbEntityEnd::LettingGo release(*this);
        if (!release.keep(m_core)) {
            m_core->shutdown();
        }
    }

    std::unique_ptr<zmq::socket_t> createDealer() override { return m_core->createDealer(); }

    // The endpoint is bound, or the reason it is not thrown, before this returns.
    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           std::weak_ptr<EventsHandler>& handler, const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        await(&Core::postPublishing, &Core::onPublishingThread, [endpoint, identity, handler, bound](Core& core) {
            return core.registerPublisher(endpoint, identity, handler, bound);
        });
    }
    // The endpoint is given back, when this was its last publisher, before this returns.
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler) override {
        unregisterPublisher(endpoint, identity, handler, util::Deadline::none());
    }
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler, const util::Deadline& until) override {
        await(
            &Core::postPublishing, &Core::onPublishingThread,
            [endpoint, identity, handler](Core& core) { return core.unregisterPublisher(endpoint, identity, handler); },
            until);
    }
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler) override {
        registerSubscriber(uri, topicIdFrame, handler, Properties{});
    }
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler, const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        await(&Core::postPolling, &Core::onPollerThread,
              [uri, topicIdFrame, handler, bound](Core& core, const Core::Answer& answer) {
                  core.registerSubscriber(uri, topicIdFrame, handler, bound, answer);
              });
    }
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) override {
        onPoller([socket, handler](Core& core) { core.unregisterSubscriber(socket, handler); });
    }
    void registerClient(const std::string& identity, const std::string& uri, std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        await(&Core::postPolling, &Core::onPollerThread,
              [identity, uri, handler, bound](Core& core, const Core::Answer& answer) {
                  core.registerClient(identity, uri, handler, bound, answer);
              });
    }
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                          std::shared_ptr<zmq::socket_t>& socket) override {
        onPoller([identity, handler, socket](Core& core) { core.unregisterClient(identity, handler, socket); });
    }
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override {
        registerServer(endpoint, handler, Properties{});
    }
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        await(&Core::postServing, &Core::onServingThread, [endpoint, handler, bound](Core& core) {
            return core.registerServer(endpoint, handler, bound);
        });
    }
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override {
        unregisterServer(endpoint, handler, util::Deadline::none());
    }
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                          const util::Deadline& until) override {
        await(
            &Core::postServing, &Core::onServingThread,
            [endpoint, handler](Core& core) { return core.unregisterServer(endpoint, handler); }, until);
    }
    std::shared_ptr<DirectPublish> directPublish(const std::string& identity) override {
        return m_core->directPublish(identity);
    }
    RequestSend sendRequest(const std::string& identity, const std::string& topicFrame, const std::string& header,
                            zmq::message_t& payload, bool othersAwaited) override {
        return m_core->sendRequest(identity, topicFrame, header, payload, othersAwaited);
    }
    void postPolling(std::function<void()> task) override { m_core->postForeign(std::move(task)); }
    bool onPollerThread() const override { return m_core->onPollerThread(); }
    void postServing(std::function<void()> task) override { m_core->postServingForeign(std::move(task)); }
    bool onServingThread() const override { return m_core->onServingThread(); }

private:
    template <typename Command>
    void onPoller(Command command) {
        std::weak_ptr<Core> core = m_core;
        m_core->postPolling([core, command]() mutable {
            if (auto live = core.lock()) {
                command(*live);
            }
        });
    }
    // Runs command (which tells why it failed, or nothing, by what it returns or, taking an
    // answer, by answering) on the runtime's thread that post hands it to and waits up to
    // COMMAND_WAIT (less once the process is ending, see util::ProcessEnd), and no later than
    // `until`, for the outcome; a failure is thrown as a KivException. Run at once on that thread
    // itself; not waited for once the thread stops, nor in a forked child.
    // A command that has not run in time is left to the entity's own wait for its event.
    template <typename Command>
    void await(void (Core::*post)(std::function<void()>), bool (Core::*onThread)() const, Command command,
               const util::Deadline& until = util::Deadline::none()) {
        if (madeBeforeFork()) {
            // The parent's runtime in a forked child: its threads did not come along.
            return;
        }
        auto outcome = std::make_shared<std::promise<std::string>>();
        std::future<std::string> failure = outcome->get_future();
        std::weak_ptr<Core> core = m_core;
        ((*m_core).*post)([core, command, outcome]() mutable {
            auto live = core.lock();
            if (!live) {
                outcome->set_value(std::string());
            } else if constexpr (std::is_invocable_v<Command&, Core&, const Core::Answer&>) {
                auto answered = std::make_shared<bool>(false);
                command(*live, [outcome, answered](const std::string& text) {
                    if (!*answered) {
                        *answered = true;
                        outcome->set_value(text);
                    }
                });
            } else {
                outcome->set_value(command(*live));
            }
        });
        const auto end = until.earliest(util::ProcessEnd::waitUntil(COMMAND_WAIT));
        if (!((*m_core).*onThread)() && (!m_core->accepting(post) || !end.waitFor(failure))) {
            return;
        }
        std::string text;
        try {
            text = failure.get();
        } catch (const std::future_error&) {
            // The command threw; the runtime logged it.
            return;
        }
        if (!text.empty()) {
            throw KivException(text);
        }
    }

    std::shared_ptr<Core> m_core;
};

} // namespace

std::shared_ptr<ZpbKiv> ZpbKiv::create() {
    return std::make_shared<ZpbKivRuntime>();
}

} // namespace dov::kiv::zpb::detail
