#pragma once

#include <opentelemetry/exporters/memory/in_memory_span_data.h>

#include <memory>
#include <vector>

namespace dov::kiv::testing {

// Installs, while it lives, a global tracer provider that records every ended span in
// memory; the no-op provider is back afterwards.
class InMemoryTracing {
public:
    InMemoryTracing();
    ~InMemoryTracing();
    InMemoryTracing(const InMemoryTracing&) = delete;
    InMemoryTracing& operator=(const InMemoryTracing&) = delete;

    // The spans ended since the last call.
    std::vector<std::unique_ptr<opentelemetry::sdk::trace::SpanData>> takeSpans();

private:
    std::shared_ptr<opentelemetry::exporter::memory::InMemorySpanData> m_data;
};

} // namespace dov::kiv::testing
