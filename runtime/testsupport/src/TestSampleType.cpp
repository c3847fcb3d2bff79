/*
 * Carries a TestSample as a fixed 8-byte payload, a 4-byte header and then the number, and
 * declares the type keyless.
 */
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstring>

namespace dov::kiv::testing {
namespace {
// Encapsulation header (plain CDR, little endian) and the number.
constexpr uint32_t SERIALIZED_SIZE = 4 + sizeof(uint32_t);
} // namespace

TestSampleType::TestSampleType() {
    set_name(TYPE_NAME);
    // Fast DDS sizes payload buffers by this, so it must not be below what serialize writes.
    max_serialized_type_size = SERIALIZED_SIZE;
    is_compute_key_provided = false;
}

bool TestSampleType::serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                               eprosima::fastdds::dds::DataRepresentationId_t) {
    // Refuses a buffer that is too small before anything is written.
    if (payload.max_size < SERIALIZED_SIZE) {
        return false;
    }
    const auto* sample = static_cast<const TestSample*>(data);
    const unsigned char header[4] = {0x00, 0x01, 0x00, 0x00};
    std::memcpy(payload.data, header, sizeof header);
    // On a little-endian machine, value 258 makes the payload 00 01 00 00 02 01 00 00.
    std::memcpy(payload.data + 4, &sample->value, sizeof sample->value);
    payload.length = SERIALIZED_SIZE;
    payload.encapsulation = CDR_LE;
    return true;
}

bool TestSampleType::deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) {
    // A shorter payload leaves the sample untouched; bytes beyond the eighth are ignored, and the
    // header is not checked.
    if (payload.length < SERIALIZED_SIZE) {
        return false;
    }
    std::memcpy(&static_cast<TestSample*>(data)->value, payload.data + 4, sizeof(uint32_t));
    return true;
}

uint32_t TestSampleType::calculate_serialized_size(const void* const, eprosima::fastdds::dds::DataRepresentationId_t) {
    return SERIALIZED_SIZE;
}

void* TestSampleType::create_data() {
    return new TestSample;
}

void TestSampleType::delete_data(void* data) {
    // The cast back is needed, as deleting through void* is undefined.
    delete static_cast<TestSample*>(data);
}

bool TestSampleType::compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                                 bool) {
    // There is no key to compute, in line with is_compute_key_provided.
    return false;
}

bool TestSampleType::compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) {
    return false;
}

} // namespace dov::kiv::testing
