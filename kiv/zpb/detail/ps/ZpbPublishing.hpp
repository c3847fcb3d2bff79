#pragma once

#include <kiv/ps/detail/SerializingPublisher.hpp>
#include <kiv/zpb/detail/binding/CompleteMessage.hpp>
#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbPublishPath.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <chrono>
#include <memory>

namespace dov::kiv::zpb::detail::ps {

// What a zpb publish needs of a sample of structure T (zpb entity class ST).
template <typename T, typename ST>
struct ZpbSamples {
    static ZpbEntityFrame frameOf(const T& sample) { return {&fill, &sample}; }

    static std::unique_ptr<ZpbSerializedSample> serialize(const T& sample) {
        const auto* entity = dynamic_cast<const ST*>(&sample);
        if (entity == nullptr) {
            return nullptr;
        }
        auto serialized = std::make_unique<ZpbSerializedSample>();
        if constexpr (binding::HasProtobufMessage<ST>::value) {
            serialized->refusal = binding::entityIncompleteness(entity->protobufMessage());
            if (!serialized->refusal.empty()) {
                return serialized;
            }
        }
        serialized->serialized = entity->toByteArray(serialized->frame);
        return serialized;
    }

private:
    static bool fill(const void* source, zmq::message_t& frame, log4cplus::Logger& logger) {
        const ST& entity = obtainImpl<T, ST>(*static_cast<const T*>(source), logger);
        if constexpr (binding::HasProtobufMessage<ST>::value) {
            const std::string refusal = binding::entityIncompleteness(entity.protobufMessage());
            if (!refusal.empty()) {
                binding::refuseIncomplete(refusal, logger);
            }
        }
        return entity.toByteArray(frame);
    }
};

// The publish operations of a zpb topic or instance publisher (Interface: Publisher<T> or
// InstancePublisher<T>), both publish forms, serialize and publishSerialized, each one call
// of Derived's publishFrame(const double* timestamp, const ZpbEntityFrame&, timeout), which
// says what the entity's own checks are and where the frame goes.
template <typename Interface, typename T, typename ST, typename Derived>
class ZpbPublishing : public Interface, public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        self().publishFrame(nullptr, ZpbSamples<T, ST>::frameOf(data), timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        self().publishFrame(&timestamp, ZpbSamples<T, ST>::frameOf(data), timeout);
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return ZpbSamples<T, ST>::serialize(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& serialized,
                           const std::chrono::milliseconds& timeout) override {
        self().publishFrame(timestamp, ZpbEntityFrame::of(dynamic_cast<ZpbSerializedSample&>(serialized)), timeout);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

} // namespace dov::kiv::zpb::detail::ps
