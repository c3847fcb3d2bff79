#pragma once

#include <log4cplus/logger.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace dov::kiv::util {

// Holds back repetitions of one kind of fault of one peer: the first record is written at once,
// the ones that follow within the interval are only counted, and the first one after the
// interval is written again together with that count. A broken or hostile peer then costs a
// line per interval instead of a line per message.
//
// Records are keyed on the kind of fault, a text of the caller's own, and on the peer, never on
// the record's text: that text may carry the peer's bytes, which would make every record a new
// one. A peer's bytes therefore reach the log with the first record of a kind only.
class LogThrottle {
public:
    static constexpr std::chrono::seconds DEFAULT_INTERVAL{10};

    explicit LogThrottle(std::chrono::steady_clock::duration interval = DEFAULT_INTERVAL) : m_interval(interval) {}

    // Whether to write a record of fault `kind` about `peer` now. When it is, `held` is the
    // number of records of that kind and peer held back since it was last written.
    bool admit(const std::string& peer, const char* kind, std::size_t& held);

    // Writes `text()` (a std::string) at `level` when admit() lets the record through, followed
    // by the count held back; the text is not made for a record held back.
    template <typename Text>
    void log(const log4cplus::Logger& logger, log4cplus::LogLevel level, const std::string& peer, const char* kind,
             Text&& text) {
        if (!logger.isEnabledFor(level)) {
            return;
        }
        std::size_t held = 0;
        if (admit(peer, kind, held)) {
            logger.forcedLog(level, std::forward<Text>(text)() + heldText(held));
        }
    }

    // The suffix that tells how many repetitions were held back; empty for none.
    static std::string heldText(std::size_t held);

private:
    struct Entry {
        std::chrono::steady_clock::time_point written;
        std::size_t held = 0;
    };

    // Peers come and go (a server's clients, each connection one): past this many recent
    // entries the records of further peers are counted together, per kind.
    static constexpr std::size_t MAX_ENTRIES = 256;

    const std::chrono::steady_clock::duration m_interval;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

} // namespace dov::kiv::util
