#pragma once

#include <string>

namespace dov::kiv::ps {

// Mixin of data entities that carry the trace context of the span that produced them.
class Traceable {
public:
    virtual ~Traceable() = default;

    virtual std::string getTraceContext() const { return m_traceContext; }
    virtual void setTraceContext(const std::string& context) { m_traceContext = context; }

private:
    std::string m_traceContext;
};

} // namespace dov::kiv::ps
