#pragma once

#include <opentelemetry/common/attribute_value.h>
#include <opentelemetry/nostd/string_view.h>
#include <opentelemetry/trace/scope.h>
#include <opentelemetry/trace/span.h>
#include <opentelemetry/trace/span_context.h>
#include <opentelemetry/trace/span_metadata.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dov::kiv::util::tracing {

// Once the process's end has begun (its exit handlers run), these make no span and no scope,
// and a span or scope let go of is left as it is: OpenTelemetry's global state is being
// destroyed, and tracing is optional.

using SpanPtr = std::shared_ptr<opentelemetry::trace::Span>;
using Attributes =
    std::initializer_list<std::pair<opentelemetry::nostd::string_view, opentelemetry::common::AttributeValue>>;

// Opens a client span "<service>/<method>" on the tracer named after the service, as a
// child of the active span unless newTrace is set. Empty when tracing is off (the global
// provider yields spans without a valid context, as the default no-op provider does).
SpanPtr startSpan(std::string_view service, std::string_view method, Attributes attributes, bool newTrace);

// The span's context as a W3C traceparent ("00-<trace id>-<span id>-<flags>"); empty for
// an empty span or one without a valid context.
std::string serializeSpan(const SpanPtr& span);
// The remote span context of a traceparent; invalid when the text is not one.
opentelemetry::trace::SpanContext deserializeSpanContext(const std::string& traceContext);

// Opens a span named spanName on the tracer named after the service, as a child of the
// serialized context (a root span when the context is not valid). Empty when tracing is off.
SpanPtr createSpan(std::string_view service, std::string_view spanName, const std::string& traceContext,
                   opentelemetry::trace::SpanKind kind);

// Ends the span, if there is one.
void endSpan(const SpanPtr& span);

// Makes spans active on the calling thread.
class ScopeManager {
public:
    // The span is active until the returned scope is released; no scope once the process's
    // end has begun.
    std::shared_ptr<opentelemetry::trace::Scope> activate(const SpanPtr& span);
};

class ScopeManagerFactory {
public:
    static std::shared_ptr<ScopeManager> getScopeManager();
};

} // namespace dov::kiv::util::tracing
