#pragma once

#include <fastdds/dds/log/Log.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::testing {

struct FastDdsLogRecord {
    eprosima::fastdds::dds::Log::Kind kind;
    std::string category;
    std::string message;
};

// Captures Fast DDS's own log lines (warnings and errors; infos too with verbosity Info)
// while it lives, instead of printing them. Fast DDS logs from a thread of its own, so a
// test reads the records through records(), which first flushes what is queued. On
// destruction Fast DDS logging returns to its defaults.
class FastDdsLogCapture {
public:
    explicit FastDdsLogCapture(eprosima::fastdds::dds::Log::Kind verbosity = eprosima::fastdds::dds::Log::Warning);
    ~FastDdsLogCapture();
    FastDdsLogCapture(const FastDdsLogCapture&) = delete;
    FastDdsLogCapture& operator=(const FastDdsLogCapture&) = delete;

    std::vector<FastDdsLogRecord> records() const;
    // Whether a record of the kind holds the text.
    bool contains(eprosima::fastdds::dds::Log::Kind kind, const std::string& text) const;

    struct Store {
        mutable std::mutex mutex;
        std::vector<FastDdsLogRecord> records;
    };

private:
    std::shared_ptr<Store> m_store;
};

} // namespace dov::kiv::testing
