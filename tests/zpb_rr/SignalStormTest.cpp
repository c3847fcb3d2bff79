// Applications handle signals (timers, child processes, profilers). A signal that lands on a
// thread of the runtime or of a binding while it is inside ZeroMQ must cost nothing: here every
// thread of the process gets SIGUSR1 every millisecond or so while commands and samples flow.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/StartGuidingArgs.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> handled{0};

void onSignal(int) { handled.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to every other thread of the process, round after round, while it lives. The
// handler is installed with SA_RESTART, as a careful application would.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([this] { run(); });
    }

    ~SignalStorm() {
        m_stop = true;
        m_thread.join();
        // A signal sent last may still wait for its thread: one that blocks it (ZeroMQ's own
        // threads do), or one not yet scheduled on a loaded machine. Under the previous action
        // (by default: end the process) it would end the test later; ignoring the signal
        // discards every such one before that action returns.
        signal(SIGUSR1, SIG_IGN);
        sigaction(SIGUSR1, &m_previous, nullptr);
    }

    long sent() const { return m_sent.load(); }

private:
    void run() {
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!m_stop) {
            if (DIR* tasks = ::opendir("/proc/self/task")) {
                while (const dirent* entry = ::readdir(tasks)) {
                    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
                    if (tid > 0 && tid != self && ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) == 0) {
                        ++m_sent;
                    }
                }
                ::closedir(tasks);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    struct sigaction m_previous {};
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::thread m_thread;
};

TEST(SignalStorm, CommandsAndSamplesFlowWhileEveryThreadIsInterrupted) {
    using Case = zpb_commands::CommandCase<vornif::VornCmds>;
    zpb_commands::Loopback<Case> service(std::make_shared<Case::EchoServant>(), true);
    auto client = service.client<vornif::VornCmdsSync>(
        {std::make_shared<dov::kiv::rr::qos::ReplyTime>(vorn_test::patient(std::chrono::milliseconds(5000)))});
    dov::kiv::QemFactory factory;
    const std::string topic = "zpb.ps://127.0.0.1:" + std::to_string(service.port() + 10000) + "/storm";
    auto subscriber = factory.getSubscriber<vornif::StartGuidingArgs>(topic, {}, {});
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(topic, {}, {});
    auto sample = std::shared_ptr<vornif::StartGuidingArgs>(publisher->createDataEntity());
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(true);

    int answered = 0;
    std::size_t received = 0;
    {
        SignalStorm storm;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(client->Ping(), "Ping()");
            ++answered;
            publisher->publish(*sample, std::chrono::milliseconds(1000));
            received += subscriber->read(0).size();
        }
        EXPECT_GT(storm.sent(), 1000);
    }
    EXPECT_GT(answered, 10);
    EXPECT_GT(received, 0u);
    EXPECT_GT(handled.load(), 0);
}

} // namespace
