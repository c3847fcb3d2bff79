#pragma once

#include <kiv/dds/detail/ps/DdsPublisher.hpp>
#include <kiv/ps/detail/Forwarding.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::dds::detail::ps {

// What the publisher entry points hand to applications: forwards every operation to the
// topic publisher (`impl`), which it shares with the instance publishers it makes, and makes
// those itself. Destroying it does not close the topic publisher; in a forked child, the
// parent's publisher is kept as it is (DdsEnd::letGo).
template <typename T, typename ST>
class DdsPublisherDelegator : public dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Publisher<T>, DdsPublisher<T, ST>>,
                              public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    DdsPublisherDelegator(const std::string& uri, const typename DdsPublisher<T, ST>::QoSList& qos,
                          const dov::kiv::Kiv::Properties& properties,
                          const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                          const std::shared_ptr<dov::kiv::Kiv>& kiv)
        : dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Publisher<T>, DdsPublisher<T, ST>>(
              std::make_shared<DdsPublisher<T, ST>>(uri, qos, properties, participant, kiv)) {}

    ~DdsPublisherDelegator() override { DdsEnd::letGo(this->impl); }

    // A new instance publisher for the key instance of `key`, with DDS entities of its own,
    // listed with the topic publisher so that its close closes it too. The topic publisher's
    // state is checked again under the list's lock, where its close marks it closed: one made
    // while the topic publisher closed is refused as after the close, never left open. Making
    // one is work in flight for the process's end, which deletes the participant only once it
    // is made and listed; once the end has begun, one is refused as after the close.
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T& key) override {
        const util::ProcessEnd::Pass making;
        this->impl->admitInstance(making);
        auto instance = std::make_unique<InstanceDdsPublisher<T, ST>>(this->impl, key);
        // Should listing fail, `instance` still owns the new publisher and frees it.
        if (this->impl->listInstance(*instance)) {
            return instance;
        }
        instance.reset();
        this->impl->refuseInstance();
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return this->impl->serialize(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& taken,
                           const std::chrono::milliseconds& timeout) override {
        this->impl->publishSerialized(timestamp, taken, timeout);
    }
};

} // namespace dov::kiv::dds::detail::ps
