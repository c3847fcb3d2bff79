#pragma once

#include <kiv/ps/detail/Forwarding.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>
#include <kiv/zpb/detail/ps/ZpbPublisher.hpp>

#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::ps {

// The publisher handed to applications, owned by them alone. Holds one share of the real
// publisher (`impl`), which lives under shared ownership so that the runtime can hold it by
// weak reference and its instance publishers can outlive this handle. Every operation but
// createInstancePublisher is the real publisher's, serialising included. Its release and its
// close leave the publisher as it is where ZpbEntityEnd::LettingGo says so, refusing later
// publishes still once the process's end has begun.
template <typename T, typename ST>
class ZpbPublisherDelegator : public dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Publisher<T>, ZpbPublisher<T, ST>>,
                              public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    // Returns only with a registered publisher; an exception of the publisher's construction
    // or registration tears the publisher down and leaves unchanged.
    ZpbPublisherDelegator(const std::string& uri,
                          const ZpbBasePubSub::QoSList& qos,
                          const dov::kiv::Kiv::Properties& properties,
                          const std::shared_ptr<ZpbKiv>& zpbKiv)
        : dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Publisher<T>, ZpbPublisher<T, ST>>(
              std::make_shared<ZpbPublisher<T, ST>>(uri, qos, properties, zpbKiv)) {
        this->impl->init();
    }

    ~ZpbPublisherDelegator() override {
        const ZpbEntityEnd::LettingGo release(this->impl->runtime());
        if (release.endsWaits()) {
            this->impl->endWaits();
        }
        release.keep(this->impl);
        // Inside the release, which the end of the process waits for.
        this->impl.reset();
    }

    void close() override {
        const ZpbEntityEnd::LettingGo release(this->impl->runtime());
        if (!release.leavesAlone()) {
            this->impl->close();
        } else if (release.endsWaits()) {
            this->impl->endWaits();
        }
    }

    ZpbPublisherDelegator(const ZpbPublisherDelegator&) = delete;
    ZpbPublisherDelegator& operator=(const ZpbPublisherDelegator&) = delete;

    // A making, which the end of the process waits for; once the end has begun, refused as
    // after the close.
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        const ZpbEntityEnd::Making making;
        this->impl->checkState();
        if (!making.started()) {
            throw dov::kiv::IllegalStateException("Entity closed");
        }
        auto instancePublisher = std::make_unique<ZpbInstancePublisher<T, ST>>(this->impl, instance);
        this->impl->instancePublishers.add(instancePublisher->gate);
        return instancePublisher;
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return this->impl->serialize(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& serialized,
                           const std::chrono::milliseconds& timeout) override {
        this->impl->publishSerialized(timestamp, serialized, timeout);
    }
};

} // namespace dov::kiv::zpb::detail::ps
