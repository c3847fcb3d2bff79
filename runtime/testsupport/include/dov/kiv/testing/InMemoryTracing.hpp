#pragma once

#include <opentelemetry/sdk/trace/span_data.h>

#include <memory>
#include <vector>

namespace dov::kiv::testing {

// Installs, while it lives, a global tracer provider that records every ended span in
// memory; the no-op provider is back afterwards. A span ended on one thread and taken on
// another is handed over under a lock of this library, which the thread sanitizer sees.
class InMemoryTracing {
public:
    InMemoryTracing();
    ~InMemoryTracing();
    InMemoryTracing(const InMemoryTracing&) = delete;
    InMemoryTracing& operator=(const InMemoryTracing&) = delete;

    // The spans ended since the last call.
    std::vector<std::unique_ptr<opentelemetry::sdk::trace::SpanData>> takeSpans();

    struct Ended;

private:
    std::shared_ptr<Ended> m_ended;
};

} // namespace dov::kiv::testing
