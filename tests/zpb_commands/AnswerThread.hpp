#pragma once

// The thread on which the command services' asynchronous test servants answer.

#include <boost/thread/future.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zpb_commands {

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

} // namespace zpb_commands
