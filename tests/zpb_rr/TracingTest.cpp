// The spans of one traced command: the client's, and the server's as its child.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <VornifZpbCommandCases.hpp>

#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/InMemoryTracing.hpp>

#include <opentelemetry/sdk/trace/span_data.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VornCmdsTracing, ServerSpanIsChildOfTheCallersSpan) {
    // Declared first, so it is in place before the service and client exist and is destroyed after
    // both.
    dov::kiv::testing::InMemoryTracing tracing;
    using Case = zpb_commands::CommandCase<vornif::VornCmds>;
    zpb_commands::Loopback<Case> service(std::make_shared<Case::EchoServant>(), true);
    auto client = service.client<vornif::VornCmdsSync>(
        {std::make_shared<dov::kiv::rr::qos::ReplyTime>(vorn_test::patient(std::chrono::milliseconds(5000)))});
    ASSERT_EQ(client->Ping(), "Ping()");

    // The server ends its span once the reply is on its way: the call may return first.
    std::vector<std::unique_ptr<opentelemetry::sdk::trace::SpanData>> spans;
    // Both pointers look into objects owned by the vector above. Growing the vector moves the
    // unique_ptrs and not the spans, so the pointers stay valid until the test ends.
    const opentelemetry::sdk::trace::SpanData* clientSpan = nullptr;
    const opentelemetry::sdk::trace::SpanData* serverSpan = nullptr;
    const auto until = std::chrono::steady_clock::now() + vorn_test::patient(std::chrono::milliseconds(5000));
    // The two spans may turn up in different rounds, so what one round finds is kept for the next.
    while ((clientSpan == nullptr || serverSpan == nullptr) && std::chrono::steady_clock::now() < until) {
        for (auto& span : tracing.takeSpans()) {
            const std::string name(span->GetName());
            // The server's span is picked by name alone. Its kind is checked further down, so a
            // wrong kind fails there and not as a time-out here.
            if (name == "VornCmds::Ping") {
                serverSpan = span.get();
            } else if (span->GetSpanKind() == opentelemetry::trace::SpanKind::kClient) {
                clientSpan = span.get();
            }
            // The raw pointer has to be taken before this move, which leaves span null.
            spans.push_back(std::move(span));
        }
        if (clientSpan == nullptr || serverSpan == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A time-out ends the test here, before the null pointer would be dereferenced.
    ASSERT_NE(clientSpan, nullptr);
    ASSERT_NE(serverSpan, nullptr);
    EXPECT_EQ(serverSpan->GetSpanKind(), opentelemetry::trace::SpanKind::kServer);
    EXPECT_EQ(serverSpan->GetParentSpanId(), clientSpan->GetSpanId());
    EXPECT_EQ(serverSpan->GetTraceId(), clientSpan->GetTraceId());
    const auto& attributes = clientSpan->GetAttributes();
    // Asserted first because at() throws when the key is absent.
    ASSERT_EQ(attributes.count("rpc.method"), 1u);
    EXPECT_EQ(opentelemetry::nostd::get<std::string>(attributes.at("rpc.method")), "VornCmds.Ping");
    EXPECT_EQ(opentelemetry::nostd::get<std::string>(attributes.at("rpc.system.name")), "grpc");
}

} // namespace
