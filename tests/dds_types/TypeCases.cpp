/*
 * Expands the list of generated type supports into one table row per DDS type, built at the first
 * request and shared from then on. A row holds the type's test name, the size and alignment of its
 * sample, and pointers to static functions that cast untyped pointers back to that sample type.
 * Nothing checks these casts, so a sample may be handed only to functions of the row that made it.
 */
#include "TypeCases.hpp"

#include "Pelkif_DdsCdrAux.hpp"
#include "Samples.hpp"
#include "Vornif_DdsCdrAux.hpp"
#include "Wxsimif_DdsCdrAux.hpp"

#include <cctype>

namespace vorn::test::dds {
namespace {

template <typename PubSub>
struct Ops
{
    using Sample = typename PubSub::type;

    static std::unique_ptr<eprosima::fastdds::dds::TopicDataType> support() { return std::make_unique<PubSub>(); }

    static std::shared_ptr<void> seeded(uint32_t seed, size_t stringLength)
    {
        // The shared pointer keeps the deleter of Sample even as shared_ptr<void>, so the members
        // are destroyed properly.
        return std::make_shared<Sample>(seededSample<Sample>(seed, stringLength));
    }

    static std::shared_ptr<void> fresh() { return std::make_shared<Sample>(); }

    static bool equal(const void* a, const void* b)
    {
        return *static_cast<const Sample*>(a) == *static_cast<const Sample*>(b);
    }

    static size_t fastCdrSize(eprosima::fastcdr::CdrSizeCalculator& calculator, const void* sample)
    {
        // Counting starts at offset 0, as for a sample at the start of an aligned stream.
        size_t alignment = 0;
        return eprosima::fastcdr::calculate_serialized_size(calculator, *static_cast<const Sample*>(sample), alignment);
    }

    static void fastCdrWrite(eprosima::fastcdr::Cdr& cdr, const void* sample) { cdr << *static_cast<const Sample*>(sample); }

    static void fastCdrRead(eprosima::fastcdr::Cdr& cdr, void* sample) { cdr >> *static_cast<Sample*>(sample); }
};

std::string testName(std::string qualified)
{
    const std::string generated = "generated::dds_::";
    if (qualified.compare(0, generated.size(), generated) == 0)
    {
        qualified.erase(0, generated.size());
    }
    std::string out;
    for (char c : qualified)
    {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_')
        {
            out += c;
        }
        else if (out.empty() || out.back() != '_')
        {
            // A run of other characters gives one underscore: the second colon of
            // "vornif::TelFunction" finds '_' already at the end.
            out += '_';
        }
    }
    return out;
}

template <typename PubSub>
TypeCase typeCase()
{
    using O = Ops<PubSub>;
    return {testName(PubSub().get_name()), &O::support, &O::seeded, &O::fresh, &O::equal,
            sizeof(typename PubSub::type), alignof(typename PubSub::type), &O::fastCdrSize, &O::fastCdrWrite,
            &O::fastCdrRead};
}

template <typename... PubSub>
struct Table
{
    static std::vector<TypeCase> cases() { return {typeCase<PubSub>()...}; }
};

} // namespace

const std::vector<TypeCase>& allTypeCases()
{
    static const std::vector<TypeCase> cases = AllPubSubTypes<Table>::cases();
    return cases;
}

} // namespace vorn::test::dds
