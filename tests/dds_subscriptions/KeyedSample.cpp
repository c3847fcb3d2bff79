/*
 * Describes KeyedSample to Fast DDS: how it becomes a fixed 12-byte payload and back, and which
 * instance it belongs to. Both compute_key overloads go through one helper, so a serialized sample
 * and an object with the same id give the same handle. KeyedEntity's copies each own a new sample.
 */
#include "KeyedSample.hpp"

#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstring>

namespace vorn::test::subscriptions {
namespace {
// Encapsulation header (plain CDR, little endian), the key and the value.
constexpr uint32_t SERIALIZED_SIZE = 4 + 2 * sizeof(int32_t);

void deleteOwned(KeyedSample* sample) {
    delete sample;
}

void keyHandle(int32_t id, eprosima::fastdds::rtps::InstanceHandle_t& handle) {
    for (int i = 0; i < 16; ++i) {
        // Handles are compared over all 16 bytes, so leftovers in the unused ones would split one
        // id into several instances.
        handle.value[i] = 0;
    }
    // On a little-endian machine id 5 gives 5, 0, 0, 0, then zeros up to the final 1.
    std::memcpy(&handle.value[0], &id, sizeof id);
    handle.value[15] = 1; // a key of 0 still makes a handle that is set
}
} // namespace

KeyedSampleType::KeyedSampleType() {
    set_name(TYPE_NAME);
    max_serialized_type_size = SERIALIZED_SIZE;
    // Makes the topic keyed; without it there would be no instances to dispose.
    is_compute_key_provided = true;
}

bool KeyedSampleType::serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                                eprosima::fastdds::dds::DataRepresentationId_t) {
    // Fails instead of writing past the end of the buffer.
    if (payload.max_size < SERIALIZED_SIZE) {
        return false;
    }
    const auto* sample = static_cast<const KeyedSample*>(data);
    const unsigned char header[4] = {0x00, 0x01, 0x00, 0x00};
    std::memcpy(payload.data, header, sizeof header);
    // Offsets 4 and 8 follow the 4-byte header, and the bytes are copied in host order, which the
    // header declares little endian.
    std::memcpy(payload.data + 4, &sample->id, sizeof sample->id);
    std::memcpy(payload.data + 8, &sample->value, sizeof sample->value);
    payload.length = SERIALIZED_SIZE;
    payload.encapsulation = CDR_LE;
    return true;
}

bool KeyedSampleType::deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) {
    if (payload.length < SERIALIZED_SIZE) {
        return false;
    }
    auto* sample = static_cast<KeyedSample*>(data);
    std::memcpy(&sample->id, payload.data + 4, sizeof sample->id);
    std::memcpy(&sample->value, payload.data + 8, sizeof sample->value);
    return true;
}

uint32_t KeyedSampleType::calculate_serialized_size(const void* const, eprosima::fastdds::dds::DataRepresentationId_t) {
    return SERIALIZED_SIZE;
}

void* KeyedSampleType::create_data() {
    return new KeyedSample;
}

void KeyedSampleType::delete_data(void* data) {
    // The cast back is needed because deleting through a void pointer is undefined.
    delete static_cast<KeyedSample*>(data);
}

bool KeyedSampleType::compute_key(eprosima::fastdds::rtps::SerializedPayload_t& payload,
                                  eprosima::fastdds::rtps::InstanceHandle_t& handle, bool) {
    // The header and the id are enough here, 4 + 4 bytes, while deserialize needs all 12.
    if (payload.length < 8) {
        return false;
    }
    int32_t id = 0;
    std::memcpy(&id, payload.data + 4, sizeof id);
    keyHandle(id, handle);
    return true;
}

bool KeyedSampleType::compute_key(const void* const data, eprosima::fastdds::rtps::InstanceHandle_t& handle, bool) {
    keyHandle(static_cast<const KeyedSample*>(data)->id, handle);
    return true;
}

std::unique_ptr<Keyed> KeyedEntity::clone() const {
    return std::make_unique<KeyedEntity>(SamplePtr(new KeyedSample(*sample), &deleteOwned));
}

// Copies the id alone; the source's value is not carried over.
std::unique_ptr<Keyed> KeyedEntity::cloneKey() const {
    auto key = std::make_unique<KeyedSample>();
    key->id = sample->id;
    return std::make_unique<KeyedEntity>(SamplePtr(key.release(), &deleteOwned));
}

} // namespace vorn::test::subscriptions
