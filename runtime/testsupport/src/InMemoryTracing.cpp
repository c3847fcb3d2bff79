#include <dov/kiv/testing/InMemoryTracing.hpp>

#include <opentelemetry/exporters/memory/in_memory_span_exporter_factory.h>
#include <opentelemetry/sdk/trace/simple_processor_factory.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/sdk/trace/tracer_provider_factory.h>
#include <opentelemetry/trace/noop.h>
#include <opentelemetry/trace/provider.h>

namespace dov::kiv::testing {

InMemoryTracing::InMemoryTracing() {
    auto exporter = opentelemetry::exporter::memory::InMemorySpanExporterFactory::Create(m_data);
    auto processor = opentelemetry::sdk::trace::SimpleSpanProcessorFactory::Create(std::move(exporter));
    auto provider = opentelemetry::sdk::trace::TracerProviderFactory::Create(std::move(processor));
    opentelemetry::trace::Provider::SetTracerProvider(
        opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(provider.release()));
}

InMemoryTracing::~InMemoryTracing() {
    opentelemetry::trace::Provider::SetTracerProvider(opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
        new opentelemetry::trace::NoopTracerProvider()));
}

std::vector<std::unique_ptr<opentelemetry::sdk::trace::SpanData>> InMemoryTracing::takeSpans() {
    return m_data->GetSpans();
}

} // namespace dov::kiv::testing
