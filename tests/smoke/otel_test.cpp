/*
 * Checks that an OpenTelemetry span travels from tracer through processor to an in-memory exporter
 * once it is ended.
 */
#include <gtest/gtest.h>
#include <opentelemetry/exporters/memory/in_memory_span_exporter_factory.h>
#include <opentelemetry/sdk/trace/simple_processor_factory.h>
#include <opentelemetry/sdk/trace/tracer_provider_factory.h>
#include <opentelemetry/trace/provider.h>

namespace trace_sdk = opentelemetry::sdk::trace;
namespace memory = opentelemetry::exporter::memory;

TEST(OpenTelemetry, EndedSpanReachesExporter)
{
    std::shared_ptr<memory::InMemorySpanData> data;
    // Create fills data with the buffer that the exporter writes to, which keeps it readable after
    // the exporter is moved away.
    auto exporter = memory::InMemorySpanExporterFactory::Create(data);
    auto processor = trace_sdk::SimpleSpanProcessorFactory::Create(std::move(exporter));
    std::shared_ptr<opentelemetry::trace::TracerProvider> provider =
        trace_sdk::TracerProviderFactory::Create(std::move(processor));

    auto span = provider->GetTracer("smoke")->StartSpan("publish");
    EXPECT_TRUE(span->GetContext().IsValid());
    // The simple processor exports during End, so no flush is needed before reading.
    span->End();

    auto spans = data->GetSpans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0]->GetName(), "publish");
}
