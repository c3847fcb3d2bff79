#pragma once

// A topic type with a key, made by hand for the instance reads, which no interface type can
// reach (none of them has key members): the sample, its type support, the abstract data class
// and its DDS data entity, on the pattern of the generated ones.

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/ps/DataEntity.hpp>
#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vorn::test::dds {

// The DDS sample: `id` is the key.
struct KeyedSampleDds {
    uint32_t id = 0;
    uint32_t value = 0;
};

class KeyedSamplePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    static constexpr const char* TYPE_NAME = "vorn::test::dds::KeyedSample";

    KeyedSamplePubSubType() {
        set_name(TYPE_NAME);
        max_serialized_type_size = 4 + 8;
        is_compute_key_provided = true;
    }

    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   eprosima::fastdds::dds::DataRepresentationId_t) override {
        const auto* sample = static_cast<const KeyedSampleDds*>(data);
        payload.data[0] = 0;
        payload.data[1] = 1; // CDR, little endian
        payload.data[2] = 0;
        payload.data[3] = 0;
        std::memcpy(payload.data + 4, &sample->id, 4);
        std::memcpy(payload.data + 8, &sample->value, 4);
        payload.length = 12;
        return true;
    }

    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
        if (payload.length < 12) {
            return false;
        }
        auto* sample = static_cast<KeyedSampleDds*>(data);
        std::memcpy(&sample->id, payload.data + 4, 4);
        std::memcpy(&sample->value, payload.data + 8, 4);
        return true;
    }

    uint32_t calculate_serialized_size(const void* const, eprosima::fastdds::dds::DataRepresentationId_t) override {
        return 12;
    }

    void* create_data() override { return new KeyedSampleDds(); }
    void delete_data(void* data) override { delete static_cast<KeyedSampleDds*>(data); }

    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t& payload,
                     eprosima::fastdds::rtps::InstanceHandle_t& handle, bool forceMd5) override {
        KeyedSampleDds sample;
        return deserialize(payload, &sample) && compute_key(&sample, handle, forceMd5);
    }

    bool compute_key(const void* const data, eprosima::fastdds::rtps::InstanceHandle_t& handle, bool) override {
        const auto* sample = static_cast<const KeyedSampleDds*>(data);
        handle.value = {};
        // Big endian, as the key of a plain 32-bit member is.
        handle.value[0] = static_cast<eprosima::fastdds::rtps::octet>(sample->id >> 24);
        handle.value[1] = static_cast<eprosima::fastdds::rtps::octet>(sample->id >> 16);
        handle.value[2] = static_cast<eprosima::fastdds::rtps::octet>(sample->id >> 8);
        handle.value[3] = static_cast<eprosima::fastdds::rtps::octet>(sample->id);
        handle.value[15] = 1; // never HANDLE_NIL, also for id 0
        return true;
    }
};

// The abstract data class of the keyed type.
class KeyedSample : public dov::kiv::ps::DataEntity<KeyedSample> {
public:
    virtual uint32_t getId() const = 0;
    virtual void setId(uint32_t id) = 0;
    virtual uint32_t getValue() const = 0;
    virtual void setValue(uint32_t value) = 0;

    KeyedSample& operator=(const KeyedSample& other) {
        setId(other.getId());
        setValue(other.getValue());
        return *this;
    }
};

// Its DDS data entity, which owns its sample or views one it was given.
class KeyedSampleImpl
    : public dov::kiv::dds::detail::ps::DdsDataEntity<KeyedSample, KeyedSampleDds, KeyedSampleImpl> {
public:
    using PubSubType = KeyedSamplePubSubType;

    KeyedSampleImpl() : DdsDataEntity(dov::kiv::dds::detail::binding::newSample<KeyedSampleDds>()) {}
    explicit KeyedSampleImpl(SampleHolder holder) : DdsDataEntity(std::move(holder)) {}
    KeyedSampleImpl(KeyedSampleImpl&&) noexcept = default;
    KeyedSampleImpl& operator=(KeyedSampleImpl&&) noexcept = default;
    ~KeyedSampleImpl() override = default;

    KeyedSampleImpl& operator=(const DdsType& sample) {
        assignSample(sample);
        return *this;
    }

    uint32_t getId() const override { return m_sample->id; }
    void setId(uint32_t id) override { m_sample->id = id; }
    uint32_t getValue() const override { return m_sample->value; }
    void setValue(uint32_t value) override { m_sample->value = value; }

    bool keyEquals(const KeyedSample& other) const override { return getId() == other.getId(); }
    std::unique_ptr<KeyedSample> cloneKey() const override {
        auto key = std::make_unique<KeyedSampleImpl>();
        key->setId(getId());
        return key;
    }
    bool hasKey() const override { return true; }
};

} // namespace vorn::test::dds
