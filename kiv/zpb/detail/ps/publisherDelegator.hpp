#pragma once

#include <kiv/zpb/detail/ps/publisher.hpp>

#include <dov/kiv/ps/Publisher.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::zpb::detail::ps {

// The publisher handed to applications, owned by them alone. Holds one share of the real
// publisher, which lives under shared ownership so that the runtime can hold it by weak
// reference and its instance publishers can outlive this handle.
template <typename T, typename ST>
class ZpbPublisherDelegator : public dov::kiv::ps::Publisher<T> {
public:
    // Returns only with a registered publisher; an exception of the publisher's construction
    // or registration tears the publisher down and leaves unchanged.
    ZpbPublisherDelegator(const std::string& uri,
                          const typename ZpbBasePubSub<T, ST>::QoSList& qos,
                          const dov::kiv::Kiv::Properties& properties,
                          const std::shared_ptr<ZpbKiv>& zpbKiv)
        : publisher(std::make_shared<ZpbPublisher<T, ST>>(uri, qos, properties, zpbKiv)) {
        publisher->init();
    }

    ~ZpbPublisherDelegator() override = default;

    ZpbPublisherDelegator(const ZpbPublisherDelegator&) = delete;
    ZpbPublisherDelegator& operator=(const ZpbPublisherDelegator&) = delete;

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return publisher->getKiv(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(data, timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(timestamp, data, timeout);
    }

    void close() override { publisher->close(); }

    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        publisher->checkState();
        auto instancePublisher = std::make_unique<ZpbInstancePublisher<T, ST>>(publisher, instance);
        {
            std::lock_guard<std::mutex> lock(publisher->instancePublishersMutex);
            publisher->instancePublishers.push_back(instancePublisher.get());
        }
        return instancePublisher;
    }

private:
    const std::shared_ptr<ZpbPublisher<T, ST>> publisher;
};

} // namespace dov::kiv::zpb::detail::ps
