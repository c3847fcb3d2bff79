#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>

#include <cstdint>

namespace dov::kiv::testing {

// A sample of one number, with the type support that carries it, for tests of the dds
// runtime that need real topics, writers and readers before generated types exist.
struct TestSample {
    uint32_t value = 0;
};

class TestSampleType : public eprosima::fastdds::dds::TopicDataType {
public:
    static constexpr const char* TYPE_NAME = "dov::kiv::testing::TestSample";

    TestSampleType();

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

} // namespace dov::kiv::testing
