#pragma once

#include <dov/kiv/rr/qos/QoS.hpp>

#include <chrono>

namespace dov::kiv::rr::qos {

// Upper bound on the time a synchronous command waits for its reply.
class ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds duration) : m_duration(duration) {}

    std::chrono::milliseconds getDuration() const { return m_duration; }

private:
    std::chrono::milliseconds m_duration;
};

} // namespace dov::kiv::rr::qos
