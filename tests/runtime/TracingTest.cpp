#include <dov/kiv/testing/InMemoryTracing.hpp>
#include <dov/kiv/util/Tracing.hpp>

#include <opentelemetry/sdk/trace/span_data.h>

#include <gtest/gtest.h>

using namespace dov::kiv::util::tracing;
namespace otel = opentelemetry;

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
        auto scope = ScopeManagerFactory::getScopeManager()->activate(server);
    }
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
    auto scope = ScopeManagerFactory::getScopeManager()->activate(outer);
    auto child = startSpan("VornCmds", "Ping", {}, false);
    auto root = startSpan("VornCmds", "Ping", {}, true);
    EXPECT_EQ(child->GetContext().trace_id(), outer->GetContext().trace_id());
    EXPECT_NE(root->GetContext().trace_id(), outer->GetContext().trace_id());
}
