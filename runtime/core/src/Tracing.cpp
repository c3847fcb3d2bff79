#include <dov/kiv/util/Tracing.hpp>

#include <opentelemetry/context/context.h>
#include <opentelemetry/context/propagation/text_map_propagator.h>
#include <opentelemetry/trace/context.h>
#include <opentelemetry/trace/default_span.h>
#include <opentelemetry/trace/propagation/http_trace_context.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <opentelemetry/trace/tracer.h>

#include <map>

namespace otel = opentelemetry;

namespace dov::kiv::util::tracing {
namespace {

class MapCarrier : public otel::context::propagation::TextMapCarrier {
public:
    otel::nostd::string_view Get(otel::nostd::string_view key) const noexcept override {
        const auto found = values.find(std::string(key));
        return found == values.end() ? otel::nostd::string_view() : otel::nostd::string_view(found->second);
    }
    void Set(otel::nostd::string_view key, otel::nostd::string_view value) noexcept override {
        values[std::string(key)] = std::string(value);
    }
    std::map<std::string, std::string> values;
};

SpanPtr adopt(otel::nostd::shared_ptr<otel::trace::Span> span) {
    if (!span || !span->GetContext().IsValid()) {
        return {};
    }
    otel::trace::Span* raw = span.get();
    return SpanPtr(raw, [holder = std::move(span)](otel::trace::Span*) mutable { holder = nullptr; });
}

// Start options that make the span a root, whatever span is active.
void makeRoot(otel::trace::StartSpanOptions& options) {
    otel::context::Context root;
    root = root.SetValue(otel::trace::kIsRootSpanKey, true);
    options.parent = root;
}

otel::nostd::shared_ptr<otel::trace::Tracer> tracerFor(std::string_view service) {
    return otel::trace::Provider::GetTracerProvider()->GetTracer(
        otel::nostd::string_view(service.data(), service.size()));
}

} // namespace

SpanPtr startSpan(std::string_view service, std::string_view method, Attributes attributes, bool newTrace) {
    otel::trace::StartSpanOptions options;
    options.kind = otel::trace::SpanKind::kClient;
    if (newTrace) {
        makeRoot(options);
    }
    const std::string name = std::string(service) + "/" + std::string(method);
    return adopt(tracerFor(service)->StartSpan(name, attributes, options));
}

std::string serializeSpan(const SpanPtr& span) {
    if (!span || !span->GetContext().IsValid()) {
        return {};
    }
    otel::nostd::shared_ptr<otel::trace::Span> view(new otel::trace::DefaultSpan(span->GetContext()));
    otel::context::Context empty;
    auto context = otel::trace::SetSpan(empty, view);
    MapCarrier carrier;
    otel::trace::propagation::HttpTraceContext().Inject(carrier, context);
    return carrier.values["traceparent"];
}

otel::trace::SpanContext deserializeSpanContext(const std::string& traceContext) {
    MapCarrier carrier;
    carrier.values["traceparent"] = traceContext;
    otel::context::Context empty;
    auto context = otel::trace::propagation::HttpTraceContext().Extract(carrier, empty);
    return otel::trace::GetSpan(context)->GetContext();
}

SpanPtr createSpan(std::string_view service, std::string_view spanName, const std::string& traceContext,
                   otel::trace::SpanKind kind) {
    otel::trace::StartSpanOptions options;
    options.kind = kind;
    const auto parent = deserializeSpanContext(traceContext);
    if (parent.IsValid()) {
        options.parent = parent;
    } else {
        makeRoot(options);
    }
    return adopt(tracerFor(service)->StartSpan(otel::nostd::string_view(spanName.data(), spanName.size()), options));
}

std::shared_ptr<otel::trace::Scope> ScopeManager::activate(const SpanPtr& span) {
    otel::nostd::shared_ptr<otel::trace::Span> view(
        span ? static_cast<otel::trace::Span*>(new otel::trace::DefaultSpan(span->GetContext()))
             : static_cast<otel::trace::Span*>(new otel::trace::DefaultSpan(otel::trace::SpanContext::GetInvalid())));
    return std::make_shared<otel::trace::Scope>(view);
}

std::shared_ptr<ScopeManager> ScopeManagerFactory::getScopeManager() {
    static const auto manager = std::make_shared<ScopeManager>();
    return manager;
}

} // namespace dov::kiv::util::tracing
