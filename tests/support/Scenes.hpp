#pragma once

// Scenes: programs that must end (exit from a callback, exit with work in flight, a fork) run
// as a child process, this test program again with a filter that names one test of the suite
// DISABLED_Scene, whose exit status and output the test checks within a bound. A scene reads
// what it needs from environment variables that the test adds.

#include <Patience.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn_test {

// How a scene ended.
struct Ending {
    bool exited = false;
    int status = -1;
    bool killed = false;
    std::string output;
};

// In a scene: the setting `name` the test added, empty where it added none.
inline std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// In a scene: a line of its output, written out at once so that it stands there even where the
// scene's process ends the next moment without flushing.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline std::string describe(const Ending& ending) {
    std::string text = ending.killed ? "killed after the bound (it hung)"
                                     : ending.exited ? "exit status " + std::to_string(ending.status)
                                                     : "ended by signal " + std::to_string(ending.status);
    return text + "; output:\n" + ending.output;
}

// A scene started in a child process: its process id and the read end of its output.
struct Started {
    pid_t pid;
    int output;
};

// Starts the scene `scene` (a test of the suite DISABLED_Scene) in a child process with the
// environment variables `settings` added. The scene leads a process group of its own, which
// finishScene ends whole, the children the scene forks among them, and it dies with the test:
// no scene outlives the test that started it.
inline Started startScene(const std::string& scene, const std::vector<std::string>& settings) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=DISABLED_Scene." + scene;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    const pid_t test = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Nothing but calls that are safe in the child of a process with threads, up to exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) {
            _exit(127);
        }
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        throw std::runtime_error("the scene did not start");
    }
    setpgid(child, child);
    return Started{child, out[0]};
}

// Collects the output of a started scene until it ends, killing it when it has not ended
// within `bound`.
inline Ending finishScene(const Started& started, std::chrono::milliseconds bound) {
    Ending ending;
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-started.pid, SIGKILL);
            ending.killed = true;
            break;
        }
        pollfd readable{started.output, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t got = read(started.output, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        ending.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(started.output);
    // Ended, but not yet reaped, the scene keeps its process group's number: what is left of
    // the group (a child the scene forked) is ended with it.
    siginfo_t info{};
    const auto waitUntil = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(5000));
    while (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        if (std::chrono::steady_clock::now() > waitUntil) {
            ending.killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-started.pid, SIGKILL);
    int status = 0;
    waitpid(started.pid, &status, 0);
    ending.exited = WIFEXITED(status);
    ending.status = ending.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return ending;
}

// Whether a scene's output holds a sanitizer's report: a sanitizer build's child may report a
// fault and still end with the status its scene expects.
inline bool sanitizerReport(const std::string& output) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: ThreadSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
        if (output.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline Ending runScene(const std::string& scene, const std::vector<std::string>& settings, std::chrono::milliseconds bound) {
    return finishScene(startScene(scene, settings), bound);
}

} // namespace vorn_test
