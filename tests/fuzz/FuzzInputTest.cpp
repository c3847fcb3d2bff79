// The fuzz targets' socket helpers under a timer's signals, as libFuzzer's own timer sends them
// during a long run: an interrupted read or send is made again, never reported as the fault of
// the code under test.

#include "FuzzInput.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

void onSignal(int) {}

// Signals the thread that made it, back to back, while it lives.
class SignalsToThisThread {
public:
    SignalsToThisThread() : m_target(static_cast<pid_t>(::syscall(SYS_gettid))) {
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &action, &m_previous);
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (::syscall(SYS_tgkill, ::getpid(), m_target, SIGUSR2) == 0) {
                    ++m_sent;
                }
            }
        });
    }

    ~SignalsToThisThread() {
        m_stop = true;
        m_thread.join();
        // One still pending is discarded rather than left to the previous action.
        signal(SIGUSR2, SIG_IGN);
        sigaction(SIGUSR2, &m_previous, nullptr);
    }

    long sent() const { return m_sent.load(); }

private:
    const pid_t m_target;
    struct sigaction m_previous {};
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::thread m_thread;
};

TEST(FuzzInput, SendAndDrainGoOnThroughSignals) {
    zmq::context_t context;
    zmq::socket_t sender(context, zmq::socket_type::pair);
    zmq::socket_t receiver(context, zmq::socket_type::pair);
    // A sender learns what its peer has read only from commands, which its sends take in at
    // most once a millisecond: at full speed (the signalling thread kept off the processors) it
    // takes the queue for full long before it is, and a send without waiting drops the message.
    // Unbounded queues leave the signals the only thing the test is about.
    sender.set(zmq::sockopt::sndhwm, 0);
    receiver.set(zmq::sockopt::rcvhwm, 0);
    receiver.bind("inproc://fuzz-input");
    sender.connect("inproc://fuzz-input");
    const std::vector<std::string> message{"topic", "", "payload"};

    SignalsToThisThread signals;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        vorn_fuzz::sendMessage(sender, message);
        vorn_fuzz::sendMessage(sender, message);
        const auto messages = vorn_fuzz::drain(receiver);
        ASSERT_EQ(messages.size(), 2U) << "round " << rounds;
        EXPECT_EQ(messages[0], message);
        ++rounds;
    }
    EXPECT_GT(signals.sent(), 0);
}

} // namespace
