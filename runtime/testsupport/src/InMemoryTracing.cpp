#include <dov/kiv/testing/InMemoryTracing.hpp>

#include <opentelemetry/sdk/trace/exporter.h>
#include <opentelemetry/sdk/trace/simple_processor_factory.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/sdk/trace/tracer_provider_factory.h>
#include <opentelemetry/trace/noop.h>
#include <opentelemetry/trace/provider.h>

#include <mutex>
#include <utility>

namespace dov::kiv::testing {

namespace trace_sdk = opentelemetry::sdk::trace;

// The spans ended and not yet taken. The exporter the SDK ships hands them over through atomics
// inside its uninstrumented library, where the thread sanitizer sees no order between the
// thread that wrote a span and the one that reads it.
struct InMemoryTracing::Ended {
    std::mutex mutex;
    std::vector<std::unique_ptr<trace_sdk::SpanData>> spans;
};

namespace {

class Recorder final : public trace_sdk::SpanExporter {
public:
    explicit Recorder(std::shared_ptr<InMemoryTracing::Ended> ended) : m_ended(std::move(ended)) {}

    std::unique_ptr<trace_sdk::Recordable> MakeRecordable() noexcept override {
        return std::make_unique<trace_sdk::SpanData>();
    }

    opentelemetry::sdk::common::ExportResult Export(
        const opentelemetry::nostd::span<std::unique_ptr<trace_sdk::Recordable>>& spans) noexcept override {
        const std::lock_guard<std::mutex> lock(m_ended->mutex);
        for (auto& span : spans) {
            // Made by MakeRecordable: a SpanData.
            m_ended->spans.emplace_back(static_cast<trace_sdk::SpanData*>(span.release()));
        }
        return opentelemetry::sdk::common::ExportResult::kSuccess;
    }

    bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
    bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

private:
    std::shared_ptr<InMemoryTracing::Ended> m_ended;
};

} // namespace

InMemoryTracing::InMemoryTracing() : m_ended(std::make_shared<Ended>()) {
    auto processor = trace_sdk::SimpleSpanProcessorFactory::Create(std::make_unique<Recorder>(m_ended));
    auto provider = trace_sdk::TracerProviderFactory::Create(std::move(processor));
    opentelemetry::trace::Provider::SetTracerProvider(
        opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(provider.release()));
}

InMemoryTracing::~InMemoryTracing() {
    opentelemetry::trace::Provider::SetTracerProvider(opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
        new opentelemetry::trace::NoopTracerProvider()));
}

std::vector<std::unique_ptr<trace_sdk::SpanData>> InMemoryTracing::takeSpans() {
    const std::lock_guard<std::mutex> lock(m_ended->mutex);
    return std::exchange(m_ended->spans, {});
}

} // namespace dov::kiv::testing
