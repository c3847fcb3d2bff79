#pragma once

// What a process holds and has spent, read from /proc: its threads, open descriptors, resident
// memory and processor time, of this process or of another one by its id.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

struct ProcessStats {
    long threads = 0;
    long descriptors = 0;
    long residentKb = 0;
};

inline long countEntries(const std::string& directory) {
    long count = 0;
    if (DIR* listing = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    return count;
}

// `pid` 0: this process (whose count of descriptors then leaves out the one that reads them).
inline ProcessStats processStats(pid_t pid = 0) {
    const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
    ProcessStats stats;
    stats.threads = countEntries(base + "/task");
    stats.descriptors = countEntries(base + "/fd") - (pid == 0 ? 1 : 0);
    if (std::FILE* status = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) {
                stats.residentKb = std::atol(line + 6);
            }
        }
        std::fclose(status);
    }
    return stats;
}

// The processor time, user and system, that a process or thread has used, in seconds, from its
// stat file ("/proc/PID/stat", "/proc/self/task/TID/stat").
inline double processorSecondsOf(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The fields after the command's name, which is in parentheses and may hold spaces.
    const char* rest = std::strrchr(text, ')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of process `pid` (this one: getpid()), in seconds.
inline double processorSeconds(pid_t pid) { return processorSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

// Raises the soft limit on descriptors as far as `wanted` and the hard limit allow, as an
// application of many entities does; returns the soft limit then in force.
inline long raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    const rlim_t target = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<long>(wanted) : static_cast<long>(limit.rlim_cur);
}

} // namespace bench
