#pragma once

// Samples of every DDS type of the vornif, pelkif and wxsimif bindings filled with values that
// follow from a seed, the type lists of all three, and the payload helpers the tests share.

#include "Pelkif_DdsCases.hpp"
#include "Vornif_DdsCases.hpp"
#include "Wxsimif_DdsCases.hpp"

#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::test::dds {

/// Gives each member the next value of a sequence that starts at the seed; strings get
/// `stringLength` characters.
class SeededFiller
{
public:
    SeededFiller(uint32_t seed, size_t stringLength)
        : next_(seed)
        , stringLength_(stringLength)
    {
    }

    void operator()(bool& value) { value = (step() % 2) == 1; }
    void operator()(uint8_t& value) { value = static_cast<uint8_t>(step()); }
    void operator()(uint32_t& value) { value = step() * 2654435761u; }
    void operator()(float& value) { value = static_cast<float>(step()) * 0.25f - 3.0f; }
    void operator()(double& value) { value = static_cast<double>(step()) * 1e9 + 0.125; }

    void operator()(std::string& value)
    {
        const uint32_t first = step();
        value.clear();
        for (size_t i = 0; i < stringLength_; ++i)
        {
            value.push_back(static_cast<char>('a' + (first + i) % 26));
        }
    }

    template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    void operator()(E& value)
    {
        value = static_cast<E>(step() % 5);
    }

    template <typename T, size_t N>
    void operator()(std::array<T, N>& values)
    {
        for (T& v : values)
        {
            (*this)(v);
        }
    }

private:
    uint32_t step() { return next_++; }

    uint32_t next_;
    size_t stringLength_;
};

template <typename Sample>
Sample seededSample(uint32_t seed, size_t stringLength)
{
    Sample sample;
    SeededFiller filler(seed, stringLength);
    fillSample(sample, filler);
    return sample;
}

/// Collects every member of a sample that holds a value, by name, with its value as text.
class MemberTexts
{
public:
    template <typename T>
    void operator()(const std::string& name, const T& value)
    {
        all.emplace_back(name, text(value));
    }

    std::vector<std::pair<std::string, std::string>> all;

private:
    static std::string text(bool value) { return value ? "true" : "false"; }
    static std::string text(const std::string& value) { return '"' + value + '"'; }

    template <typename T>
    static std::string text(const T& value)
    {
        std::ostringstream out;
        if constexpr (std::is_enum_v<T>)
        {
            out << static_cast<long long>(value);
        }
        else if constexpr (std::is_floating_point_v<T>)
        {
            out.precision(std::numeric_limits<T>::max_digits10);
            out << value;
        }
        else
        {
            out << +value;
        }
        return out.str();
    }

    template <typename T, size_t N>
    static std::string text(const std::array<T, N>& values)
    {
        std::string out = "[";
        for (size_t i = 0; i < N; ++i)
        {
            out += (i == 0 ? "" : ", ") + text(values[i]);
        }
        return out + "]";
    }
};

/// The members of a sample that hold a value, by name, with their values as text, in member
/// order: two samples compared member by member name the member that differs.
template <typename Sample>
std::vector<std::pair<std::string, std::string>> memberTexts(Sample sample)
{
    MemberTexts texts;
    forEachMember(sample, texts);
    return std::move(texts.all);
}

template <typename... T>
struct TypeList
{
};

template <typename... Lists>
struct Concat;

template <typename... T>
struct Concat<TypeList<T...>>
{
    using type = TypeList<T...>;
};

template <typename... A, typename... B, typename... Rest>
struct Concat<TypeList<A...>, TypeList<B...>, Rest...> : Concat<TypeList<A..., B...>, Rest...>
{
};

template <typename List, template <typename...> class Target>
struct Apply;

template <typename... T, template <typename...> class Target>
struct Apply<TypeList<T...>, Target>
{
    using type = Target<T...>;
};

/// The type supports of every DDS type of the three modules, as the arguments of `List`.
template <template <typename...> class List>
using AllPubSubTypes = typename Apply<typename Concat<generated::dds_::vornif::AllPubSubTypes<TypeList>,
                                                      generated::dds_::pelkif::AllPubSubTypes<TypeList>,
                                                      generated::dds_::wxsimif::AllPubSubTypes<TypeList>>::type,
                                      List>::type;

/// The type supports of the topic types of the three modules.
template <template <typename...> class List>
using TopicPubSubTypes = typename Apply<typename Concat<generated::dds_::vornif::TopicPubSubTypes<TypeList>,
                                                        generated::dds_::pelkif::TopicPubSubTypes<TypeList>,
                                                        generated::dds_::wxsimif::TopicPubSubTypes<TypeList>>::type,
                                        List>::type;

/// A payload over a buffer of exactly `capacity` octets, so that the sanitizer sees any access
/// beyond it.
struct Payload
{
    explicit Payload(uint32_t capacity, uint8_t fill = 0xAB)
        : payload(capacity)
    {
        std::fill(payload.data, payload.data + capacity, fill);
    }

    std::vector<uint8_t> bytes() const { return {payload.data, payload.data + payload.length}; }

    eprosima::fastdds::rtps::SerializedPayload_t payload;
};

/// "00 09 0a" -> {0x00, 0x09, 0x0a}
inline std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

} // namespace vorn::test::dds
