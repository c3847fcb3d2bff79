#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// Takes in and closes the connections waiting at listening sockets of the process, also when
// the process has no descriptor left to take them with. A child of the process that shares its
// memory while the caller waits for it (as posix_spawn's does) takes them into its own copy of
// the process's table of descriptors, where it has made room by closing one, and ends. No
// descriptor of the process is given up for it, so that no other thread (ZeroMQ's trying its
// accept again among them) can take the one given up and leave the connections waiting. The
// copy costs the child what the process holds, some milliseconds at twenty thousand
// descriptors. Any thread; one shedding at a time.
class AcceptShedding {
public:
    AcceptShedding();
    AcceptShedding(const AcceptShedding&) = delete;
    AcceptShedding& operator=(const AcceptShedding&) = delete;

    // The connections taken in and closed at each of `listening` (listening descriptors of the
    // process, not blocking); empty, errno telling why, where no child could be started.
    std::vector<int> shed(const std::vector<int>& listening);

private:
    std::mutex m_mutex;
    std::unique_ptr<char[]> m_stack;
};

} // namespace dov::kiv::zpb::detail::runtime
