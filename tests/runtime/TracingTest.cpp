/*
 * Checks the tracing helpers: making spans, writing a span's context as text, restoring it on the
 * server side, and activating a span as the parent of later ones. Spans exist only while tracing
 * is on, which the tests arrange with an InMemoryTracing that also collects the ended spans. The
 * last part runs a scene in a process of its own, because what it checks happens while that
 * process exits.
 */
#include <dov/kiv/testing/InMemoryTracing.hpp>
#include <dov/kiv/util/Tracing.hpp>

#include <Patience.hpp>
#include <Scenes.hpp>

#include <opentelemetry/sdk/trace/span_data.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace dov::kiv::util::tracing;
namespace otel = opentelemetry;

// No InMemoryTracing is made here, so startSpan gives null, and serializeSpan has to take that
// null and answer with an empty string.
TEST(Tracing, SpansAreEmptyWhileTracingIsOff) {
    auto span = startSpan("VornCmds", "Ping", {{"rpc.system.name", "grpc"}}, false);
    EXPECT_EQ(span, nullptr);
    EXPECT_EQ(serializeSpan(span), "");
}

TEST(Tracing, ContextSerialisedByTheCallerIsRestoredByTheServer) {
    dov::kiv::testing::InMemoryTracing tracing;
    auto client = startSpan("VornCmds", "Ping", {{"rpc.system.name", "grpc"}, {"rpc.method", "VornCmds.Ping"}}, false);
    ASSERT_NE(client, nullptr);
    const std::string context = serializeSpan(client);
    // The W3C traceparent form: 2 version digits, 32 of trace id, 16 of span id and 2 of flags,
    // with three dashes between them, make 55.
    EXPECT_EQ(context.size(), 55u);
    EXPECT_EQ(context.substr(0, 3), "00-");

    const auto restored = deserializeSpanContext(context);
    EXPECT_TRUE(restored.IsValid());
    EXPECT_TRUE(restored.IsRemote());
    EXPECT_EQ(restored.trace_id(), client->GetContext().trace_id());
    EXPECT_EQ(restored.span_id(), client->GetContext().span_id());

    auto server = createSpan("VornCmds", "VornCmds::Ping", context, otel::trace::SpanKind::kServer);
    ASSERT_NE(server, nullptr);
    {
        // The scope ends with this block, before the span it activates is ended.
        auto scope = ScopeManagerFactory::getScopeManager()->activate(server);
    }
    // The order of these two calls decides the order of the collected spans: the server's ends
    // first and is therefore spans[0] below.
    server->End();
    client->End();

    auto spans = tracing.takeSpans();
    ASSERT_EQ(spans.size(), 2u);
    const auto& serverData = *spans[0];
    const auto& clientData = *spans[1];
    EXPECT_EQ(std::string(serverData.GetName()), "VornCmds::Ping");
    EXPECT_EQ(serverData.GetSpanKind(), otel::trace::SpanKind::kServer);
    EXPECT_EQ(serverData.GetTraceId(), clientData.GetTraceId());
    EXPECT_EQ(serverData.GetParentSpanId(), clientData.GetSpanId());
    EXPECT_EQ(std::string(clientData.GetName()), "VornCmds/Ping");
}

// A context that cannot be read must not cost the request its span: the server span is still made,
// but as a root without a valid parent.
TEST(Tracing, UnreadableContextStartsANewTrace) {
    dov::kiv::testing::InMemoryTracing tracing;
    EXPECT_FALSE(deserializeSpanContext("00-nonsense").IsValid());
    auto server = createSpan("VornCmds", "VornCmds::Ping", "garbage", otel::trace::SpanKind::kServer);
    ASSERT_NE(server, nullptr);
    server->End();
    auto spans = tracing.takeSpans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_FALSE(spans[0]->GetParentSpanId().IsValid());
}

TEST(Tracing, NewTraceIgnoresTheActiveSpan) {
    dov::kiv::testing::InMemoryTracing tracing;
    auto outer = startSpan("App", "outer", {}, false);
    // The scope has to live until both spans below are started. The child then takes its trace id
    // from outer, while the last argument, true, makes root begin a trace of its own.
    auto scope = ScopeManagerFactory::getScopeManager()->activate(outer);
    auto child = startSpan("VornCmds", "Ping", {}, false);
    auto root = startSpan("VornCmds", "Ping", {}, true);
    EXPECT_EQ(child->GetContext().trace_id(), outer->GetContext().trace_id());
    EXPECT_NE(root->GetContext().trace_id(), outer->GetContext().trace_id());
}

// Once the process's end has begun, tracing stops before OpenTelemetry's own teardown: no span
// and no scope are made, a span's context is not written, and a span let go of is kept as it
// is. A static of the scene, made before the first use of tracing and so let go of after the
// runtime's part of the end, tries each with tracing on.
struct LateTracer {
    // Never destroyed: its end would install the default provider again, at the process's end.
    dov::kiv::testing::InMemoryTracing* tracing = nullptr;
    SpanPtr made;

    // Runs inside std::exit and prints one line for each attempt; the parent process looks for
    // these lines, so their wording must match the list in StopsOnceTheEndOfTheProcessBegan.
    ~LateTracer() {
        const auto report = [](const char* what, bool none) {
            std::printf("%s: %s\n", what, none ? "none" : "made");
        };
        report("client span", startSpan("VornCmds", "Ping", {}, false) == nullptr);
        report("server span", createSpan("VornCmds", "VornCmds::Ping", serializeSpan(made),
                                          otel::trace::SpanKind::kServer) == nullptr);
        report("trace context", serializeSpan(made).empty());
        report("scope", ScopeManagerFactory::getScopeManager()->activate(made) == nullptr);
        // Lets go of the last span while the process is ending; a crash here would show in the
        // exit status.
        made.reset();
        // Pushes the lines out now rather than leaving them in the buffer for the rest of the
        // teardown.
        std::fflush(stdout);
    }
};

// The DISABLED_ prefix keeps gtest from running this in a normal pass, where its std::exit would
// end the whole test program.
TEST(DISABLED_Scene, TracingOnceTheEndBegan) {
    static LateTracer late;
    late.tracing = new dov::kiv::testing::InMemoryTracing;
    late.made = startSpan("VornCmds", "Ping", {}, false);
    ASSERT_NE(late.made, nullptr);
    // Shows that the context can still be written here, so an empty one in the destructor comes
    // from the end having begun.
    ASSERT_FALSE(serializeSpan(late.made).empty());
    // Unlike a return from the test, this starts the process's end at once and destroys the static
    // above.
    std::exit(0);
}

TEST(Tracing, StopsOnceTheEndOfTheProcessBegan) {
    const auto bound = vorn_test::patient(std::chrono::milliseconds(30000));
    const auto ending = vorn_test::runScene("TracingOnceTheEndBegan", {}, bound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
    EXPECT_FALSE(vorn_test::sanitizerReport(ending.output)) << ending.output;
    // An attempt that still succeeded would print "made", and its line would be missing here.
    for (const char* line : {"client span: none", "server span: none", "trace context: none", "scope: none"}) {
        EXPECT_NE(ending.output.find(line), std::string::npos) << line << " in\n" << ending.output;
    }
}
