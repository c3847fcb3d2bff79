#pragma once

// A keyed topic type of the tests' own, so that instance events (new, update, disposed) can be
// seen: its DDS sample, its type support, the abstract data class and the data entity over a
// sample, in the shape the generated types have.

#include <dov/kiv/ps/DataEntity.hpp>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include <cstdint>
#include <memory>

namespace vorn::test::subscriptions {

struct KeyedSample {
    int32_t id = 0;    // the key
    int32_t value = 0;
};

class KeyedSampleType : public eprosima::fastdds::dds::TopicDataType {
public:
    static constexpr const char* TYPE_NAME = "vorn::test::KeyedSample";

    KeyedSampleType();

    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   eprosima::fastdds::dds::DataRepresentationId_t representation) override;
    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override;
    uint32_t calculate_serialized_size(const void* const data,
                                       eprosima::fastdds::dds::DataRepresentationId_t representation) override;
    void* create_data() override;
    void delete_data(void* data) override;
    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t& payload,
                     eprosima::fastdds::rtps::InstanceHandle_t& handle, bool forceMd5) override;
    bool compute_key(const void* const data, eprosima::fastdds::rtps::InstanceHandle_t& handle,
                     bool forceMd5) override;
};

// The abstract data class.
class Keyed : public dov::kiv::ps::DataEntity<Keyed> {
public:
    virtual int32_t getId() const = 0;
    virtual int32_t getValue() const = 0;
};

// The data entity over one sample, owned or viewed according to its deleter.
class KeyedEntity final : public Keyed {
public:
    using DdsType = KeyedSample;
    using SamplePtr = std::unique_ptr<KeyedSample, void (*)(KeyedSample*)>;

    explicit KeyedEntity(SamplePtr sample) : sample(std::move(sample)) {}

    int32_t getId() const override { return sample->id; }
    int32_t getValue() const override { return sample->value; }
    std::unique_ptr<Keyed> clone() const override;
    bool keyEquals(const Keyed& other) const override { return other.getId() == sample->id; }
    std::unique_ptr<Keyed> cloneKey() const override;
    bool hasKey() const override { return true; }

private:
    SamplePtr sample;
};

} // namespace vorn::test::subscriptions
