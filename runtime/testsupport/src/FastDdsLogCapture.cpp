/*
 * Swaps Fast DDS's process-wide log consumers for one that writes into a Store shared with the
 * capture, which reads it back after a flush.
 */
#include <dov/kiv/testing/FastDdsLogCapture.hpp>

#include <algorithm>

namespace dov::kiv::testing {
namespace {

using eprosima::fastdds::dds::Log;

class Consumer : public eprosima::fastdds::dds::LogConsumer {
public:
    explicit Consumer(std::shared_ptr<FastDdsLogCapture::Store> store) : m_store(std::move(store)) {}

    void Consume(const Log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(m_store->mutex);
        m_store->records.push_back(FastDdsLogRecord{
            entry.kind, entry.context.category != nullptr ? entry.context.category : "", entry.message});
    }

private:
    std::shared_ptr<FastDdsLogCapture::Store> m_store;
};

} // namespace

FastDdsLogCapture::FastDdsLogCapture(Log::Kind verbosity) : m_store(std::make_shared<Store>()) {
    // Lines queued earlier go to the former consumers, not into this capture.
    Log::Flush();
    Log::ClearConsumers();
    Log::RegisterConsumer(std::make_unique<Consumer>(m_store));
    Log::SetVerbosity(verbosity);
}

FastDdsLogCapture::~FastDdsLogCapture() {
    // Delivers what is queued to the capture before Reset brings back the default output.
    Log::Flush();
    Log::Reset();
}

std::vector<FastDdsLogRecord> FastDdsLogCapture::records() const {
    // Flush before locking: it waits for the logging thread, whose Consume needs this mutex.
    Log::Flush();
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->records;
}

bool FastDdsLogCapture::contains(Log::Kind kind, const std::string& text) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const FastDdsLogRecord& record) {
        return record.kind == kind && record.message.find(text) != std::string::npos;
    });
}

} // namespace dov::kiv::testing
