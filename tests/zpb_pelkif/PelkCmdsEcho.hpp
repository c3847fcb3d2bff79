#pragma once

// Servants that answer every PelkCmds command with its name and what they read of its
// argument, and the table of the twelve commands with the answers to expect.

#include <pelkif/AsyncPelkCmds.hpp>
#include <pelkif/PelkCmds.hpp>
#include <pelkif/PelkCmdsAsync.hpp>
#include <pelkif/PelkCmdsSync.hpp>
#include <vorntypes/zpb/CentOptImpl.hpp>
#include <vorntypes/zpb/RefPosImpl.hpp>
#include <vorntypes/zpb/VornModeImpl.hpp>

#include <boost/thread/future.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {

inline std::string describe(const std::shared_ptr<vorntypes::CentOpt>& a) {
    return std::to_string(a->getOptions()) + "/" + std::to_string(a->getNumBrightestPixels());
}
inline std::string describe(const std::shared_ptr<vorntypes::RefPos>& a) {
    return std::to_string(a->getRefPosX()) + "/" + std::to_string(a->getCentBoxHeight());
}
inline std::string describe(const std::shared_ptr<vorntypes::VornMode>& a) {
    return std::to_string(a->getControlMode()) + "/" + std::to_string(a->getActiveCameraFs());
}
inline std::string describe(uint8_t a) { return std::to_string(static_cast<unsigned>(a)); }

// Arguments with every member set, so that the requests pass the server's parse.
struct Arguments {
    std::shared_ptr<vorntypes::CentOpt> opt;
    std::shared_ptr<vorntypes::RefPos> ref;
    std::shared_ptr<vorntypes::VornMode> mode;

    Arguments() {
        auto o = std::make_shared<vorntypes::zpb::CentOptImpl>();
        o->setOptions(17);
        o->setThreshold(0.5f);
        o->setNumBrightestPixels(9);
        opt = o;
        auto r = std::make_shared<vorntypes::zpb::RefPosImpl>();
        r->setRefPosX(1);
        r->setRefPosY(2);
        r->setCentBoxWidth(3);
        r->setCentBoxHeight(44);
        ref = r;
        auto m = std::make_shared<vorntypes::zpb::VornModeImpl>();
        m->setControlMode(static_cast<vorntypes::CtrlMode>(2));
        m->setActiveCameraFs(static_cast<vorntypes::Camera>(3));
        mode = m;
    }
};

#define PELK_ECHO_COMMANDS(X)                                      \
    X(StartGuiding, uint8_t a, a)                                  \
    X(SetCRef, const std::shared_ptr<vorntypes::RefPos>& a, a)     \
    X(SetCOpt, const std::shared_ptr<vorntypes::CentOpt>& a, a)    \
    X(SetMode, const std::shared_ptr<vorntypes::VornMode>& a, a)

#define PELK_PLAIN_COMMANDS(X)                                                                         \
    X(Handover) X(GetCRef) X(GetCOpt) X(GetControlMode) X(GetActiveCameraFs) X(EnableGPCentering)     \
    X(DisableGPCentering) X(GetConfig)

// A synchronous servant; `answer` decides each reply (and may throw).
class EchoServant : public pelkif::PelkCmds {
public:
    using Answer = std::function<std::string(const std::string& command, const std::string& argument)>;
    explicit EchoServant(Answer answer = defaultAnswer) : m_answer(std::move(answer)) {}

    static std::string defaultAnswer(const std::string& command, const std::string& argument) {
        return command + "(" + argument + ")";
    }

#define PELK_ECHO_SYNC(name, param, arg) \
    std::string name(param) override { return m_answer(#name, describe(arg)); }
    PELK_ECHO_COMMANDS(PELK_ECHO_SYNC)
#undef PELK_ECHO_SYNC
#define PELK_PLAIN_SYNC(name) \
    std::string name() override { return m_answer(#name, ""); }
    PELK_PLAIN_COMMANDS(PELK_PLAIN_SYNC)
#undef PELK_PLAIN_SYNC

private:
    Answer m_answer;
};

// The thread on which an asynchronous servant answers, after the dispatcher has returned.
// Answers run in the order they were asked for; when the servant goes, the answers still
// queued run and the thread is joined, so that nothing a servant started outlives its test.
class AnswerThread {
public:
    AnswerThread() : m_state(std::make_shared<State>()) {
        m_thread = std::thread([state = m_state] { state->run(); });
    }
    AnswerThread(const AnswerThread&) = delete;
    AnswerThread& operator=(const AnswerThread&) = delete;

    ~AnswerThread() {
        m_state->stop();
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // The servant's last owner let go from one of its answers: the thread ends by
            // itself once that answer returns, and keeps its own share of the queue.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }

    // The future holds what `answer` returns, or the text of what it throws. Capturing the
    // exception itself would go through Boost's wrapping of a std::exception_ptr, which reads
    // a destroyed temporary; a failure of a given type is set with fail().
    boost::future<std::string> answer(std::function<std::string()> answer) {
        auto promise = std::make_shared<boost::promise<std::string>>();
        auto future = promise->get_future();
        m_state->post([promise, answer = std::move(answer)] {
            try {
                promise->set_value(answer());
            } catch (const std::exception& e) {
                promise->set_exception(boost::copy_exception(std::runtime_error(e.what())));
            } catch (...) {
                promise->set_exception(boost::copy_exception(boost::unknown_exception()));
            }
        });
        return future;
    }

    // The future fails with `failure`, set on the answer thread.
    template <typename E>
    boost::future<std::string> fail(E failure) {
        auto promise = std::make_shared<boost::promise<std::string>>();
        auto future = promise->get_future();
        m_state->post([promise, failure] { promise->set_exception(boost::copy_exception(failure)); });
        return future;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool stopping = false;

        void post(std::function<void()> job) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                work.push_back(std::move(job));
            }
            wake.notify_one();
        }

        void stop() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            wake.notify_one();
        }

        void run() {
            std::unique_lock<std::mutex> lock(mutex);
            while (true) {
                wake.wait(lock, [this] { return stopping || !work.empty(); });
                if (work.empty()) {
                    return;
                }
                auto job = std::move(work.front());
                work.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        }
    };

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// An asynchronous servant that answers from another thread, reading the argument there,
// after the dispatcher has returned.
class LaterEchoServant : public pelkif::AsyncPelkCmds {
public:
    template <typename A>
    boost::future<std::string> later(const char* name, A argument) {
        return answerLater([name, argument] { return EchoServant::defaultAnswer(name, describe(argument)); });
    }

#define PELK_ECHO_ASYNC(name, param, arg) \
    boost::future<std::string> name(param) override { return later(#name, arg); }
    PELK_ECHO_COMMANDS(PELK_ECHO_ASYNC)
#undef PELK_ECHO_ASYNC
    boost::future<std::string> laterPlain(const char* name) {
        return answerLater([name] { return EchoServant::defaultAnswer(name, ""); });
    }
#define PELK_PLAIN_ASYNC(name) \
    boost::future<std::string> name() override { return laterPlain(#name); }
    PELK_PLAIN_COMMANDS(PELK_PLAIN_ASYNC)
#undef PELK_PLAIN_ASYNC

protected:
    // Runs `answer` on the servant's answer thread.
    boost::future<std::string> answerLater(std::function<std::string()> answer) {
        return m_answers.answer(std::move(answer));
    }
    // Fails with `failure` from the servant's answer thread.
    template <typename E>
    boost::future<std::string> failLater(E failure) {
        return m_answers.fail(std::move(failure));
    }

private:
    AnswerThread m_answers;
};

// One command as both client forms issue it, with the answer an echo servant gives.
struct Command {
    std::string name;
    std::function<boost::future<std::string>(pelkif::PelkCmdsAsync&)> callAsync;
    std::function<std::string(pelkif::PelkCmdsSync&)> callSync;
    std::string expected;
};

inline std::vector<Command> allCommands(const Arguments& args) {
    std::vector<Command> commands;
#define PELK_ARG_OF_StartGuiding static_cast<uint8_t>(255)
#define PELK_ARG_OF_SetCRef args.ref
#define PELK_ARG_OF_SetCOpt args.opt
#define PELK_ARG_OF_SetMode args.mode
#define PELK_COMMAND_WITH(name, param, arg)                                                            \
    commands.push_back({#name, [=](pelkif::PelkCmdsAsync& c) { return c.name(PELK_ARG_OF_##name); }, \
                        [=](pelkif::PelkCmdsSync& c) { return c.name(PELK_ARG_OF_##name); },         \
                        EchoServant::defaultAnswer(#name, describe(PELK_ARG_OF_##name))});
    PELK_ECHO_COMMANDS(PELK_COMMAND_WITH)
#undef PELK_COMMAND_WITH
#define PELK_COMMAND_PLAIN(name)                                                                       \
    commands.push_back({#name, [](pelkif::PelkCmdsAsync& c) { return c.name(); },                    \
                        [](pelkif::PelkCmdsSync& c) { return c.name(); }, EchoServant::defaultAnswer(#name, "")});
    PELK_PLAIN_COMMANDS(PELK_COMMAND_PLAIN)
#undef PELK_COMMAND_PLAIN
    return commands;
}

} // namespace pelk::test
