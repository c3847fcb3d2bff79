#include <dov/kiv/util/Tracing.hpp>

#include "TracingEnd.hpp"

#include <dov/kiv/util/ProcessEnd.hpp>

#include <opentelemetry/context/context.h>
#include <opentelemetry/context/runtime_context.h>
#include <opentelemetry/context/propagation/text_map_propagator.h>
#include <opentelemetry/trace/context.h>
#include <opentelemetry/trace/default_span.h>
#include <opentelemetry/trace/noop.h>
#include <opentelemetry/trace/propagation/http_trace_context.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <opentelemetry/trace/tracer.h>

#include <chrono>
#include <map>
#include <memory>

namespace otel = opentelemetry;

namespace dov::kiv::util::tracing {
namespace {

// OpenTelemetry keeps its global tracer provider, the default trace state (and the parser of
// trace states), the runtime context's storage and the no-op tracer's span in function-local
// statics, which the exit handlers destroy while other threads of the process may still call a
// service, serve one or let go of a span. They are made as the end is armed, before its exit
// handler is set (prepareForTheEnd), and every use of OpenTelemetry here is a pass of the end:
// once the end has begun a use is refused (no span, no scope: tracing is optional), and a span
// or scope let go of is kept as it is.
class Use {
public:
    Use() noexcept : armed(arm()) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool started() const noexcept { return pass.started(); }

private:
    // Tracing may be what an application uses first of the runtime: the end is armed by then.
    static bool arm() noexcept {
        try {
            ProcessEnd::arm();
            return true;
        } catch (...) {
            return false;
        }
    }

    const bool armed;
    const ProcessEnd::Pass pass;
};

// Tracing's part of the end: it refuses through the passes, ends nothing and keeps for good
// the spans and scopes let go of once the end has begun.
class TracingPart final : public ProcessEnd::Part {
public:
    void end(std::chrono::steady_clock::time_point) noexcept override {}
};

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

// The span's last release ends it (an SDK span ends when destroyed): once the end has begun
// it is left as it is.
SpanPtr adopt(otel::nostd::shared_ptr<otel::trace::Span> span) {
    if (!span || !span->GetContext().IsValid()) {
        return {};
    }
    otel::trace::Span* raw = span.get();
    auto held = std::make_shared<otel::nostd::shared_ptr<otel::trace::Span>>(std::move(span));
    return SpanPtr(raw, [held](otel::trace::Span*) mutable {
        const Use use;
        if (!use.started()) {
            ProcessEnd::keepForGood(std::move(held));
        }
        held.reset();
    });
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

// What deserializeSpanContext answers once the end has begun: a copy of it reaches no static.
const otel::trace::SpanContext& invalidContext() {
    static const auto* made = new otel::trace::SpanContext(otel::trace::SpanContext::GetInvalid());
    return *made;
}

otel::trace::SpanContext extract(const std::string& traceContext) {
    MapCarrier carrier;
    carrier.values["traceparent"] = traceContext;
    otel::context::Context empty;
    auto context = otel::trace::propagation::HttpTraceContext().Extract(carrier, empty);
    return otel::trace::GetSpan(context)->GetContext();
}

} // namespace

namespace detail {

std::shared_ptr<ProcessEnd::Part> prepareForTheEnd() {
    otel::trace::Provider::GetTracerProvider();
    otel::trace::TraceState::GetDefault();
    // And the regular expressions that read a trace state's members.
    otel::trace::TraceState::FromHeader("kiv=1");
    otel::context::RuntimeContext::GetCurrent();
    const std::shared_ptr<otel::trace::Tracer> noop = std::make_shared<otel::trace::NoopTracer>();
    noop->StartSpan("");
    invalidContext();
    return std::make_shared<TracingPart>();
}

} // namespace detail

SpanPtr startSpan(std::string_view service, std::string_view method, Attributes attributes, bool newTrace) {
    const Use use;
    if (!use.started()) {
        return {};
    }
    otel::trace::StartSpanOptions options;
    options.kind = otel::trace::SpanKind::kClient;
    if (newTrace) {
        makeRoot(options);
    }
    const std::string name = std::string(service) + "/" + std::string(method);
    return adopt(tracerFor(service)->StartSpan(name, attributes, options));
}

std::string serializeSpan(const SpanPtr& span) {
    const Use use;
    if (!use.started() || !span || !span->GetContext().IsValid()) {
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
    const Use use;
    return use.started() ? extract(traceContext) : invalidContext();
}

SpanPtr createSpan(std::string_view service, std::string_view spanName, const std::string& traceContext,
                   otel::trace::SpanKind kind) {
    const Use use;
    if (!use.started()) {
        return {};
    }
    otel::trace::StartSpanOptions options;
    options.kind = kind;
    const auto parent = extract(traceContext);
    if (parent.IsValid()) {
        options.parent = parent;
    } else {
        makeRoot(options);
    }
    return adopt(tracerFor(service)->StartSpan(otel::nostd::string_view(spanName.data(), spanName.size()), options));
}

void endSpan(const SpanPtr& span) {
    if (!span) {
        return;
    }
    if (const Use use; use.started()) {
        span->End();
    }
}

std::shared_ptr<otel::trace::Scope> ScopeManager::activate(const SpanPtr& span) {
    const Use use;
    if (!use.started()) {
        return {};
    }
    otel::nostd::shared_ptr<otel::trace::Span> view(
        span ? static_cast<otel::trace::Span*>(new otel::trace::DefaultSpan(span->GetContext()))
             : static_cast<otel::trace::Span*>(new otel::trace::DefaultSpan(otel::trace::SpanContext::GetInvalid())));
    // The scope's end takes the span off the runtime context's stack, through its storage.
    return std::shared_ptr<otel::trace::Scope>(new otel::trace::Scope(view), [](otel::trace::Scope* scope) {
        const Use ending;
        std::unique_ptr<otel::trace::Scope> owned(scope);
        if (!ending.started()) {
            ProcessEnd::keepForGood(std::shared_ptr<otel::trace::Scope>(std::move(owned)));
        }
    });
}

std::shared_ptr<ScopeManager> ScopeManagerFactory::getScopeManager() {
    // Never destroyed: a servant's thread asks for it to the end of the process.
    static const auto* manager = new std::shared_ptr<ScopeManager>(std::make_shared<ScopeManager>());
    return *manager;
}

} // namespace dov::kiv::util::tracing
