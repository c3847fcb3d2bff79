#pragma once

// Every DDS type of the vornif, pelkif and wxsimif bindings as one table: its type support and
// what the tables over all types do with its samples, behind untyped pointers. The cases of
// such a table are compiled once, not once per type; TypeCases.cpp instantiates the little that
// does depend on the type.

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test::dds {

struct TypeCase
{
    /// The sample type's name with its namespaces, fit for a test name ("vornif_TelFunction").
    std::string name;
    std::unique_ptr<eprosima::fastdds::dds::TopicDataType> (*support)();
    /// A sample whose members follow from the seed, strings of `stringLength` characters.
    std::shared_ptr<void> (*seeded)(uint32_t seed, size_t stringLength);
    /// A sample with every member at its default.
    std::shared_ptr<void> (*fresh)();
    bool (*equal)(const void* a, const void* b);
    size_t sampleSize;
    size_t sampleAlignment;

    // The Fast CDR functions of the type, for a caller that holds its own Cdr.
    size_t (*fastCdrSize)(eprosima::fastcdr::CdrSizeCalculator& calculator, const void* sample);
    void (*fastCdrWrite)(eprosima::fastcdr::Cdr& cdr, const void* sample);
    void (*fastCdrRead)(eprosima::fastcdr::Cdr& cdr, void* sample);

    friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
};

/// The types of the three modules, in the order of their descriptions.
const std::vector<TypeCase>& allTypeCases();

} // namespace vorn::test::dds
