// Serialize and deserialize time per sample of the vornif DDS type supports: StartGuidingArgs
// (13 octets) and VornStatusTel with every string at 255 characters (the type's maximum
// size), each in XCDR1 and XCDR2, against a reference: the plain Fast CDR code that an IDL
// generator writes for the same appendable types (a type support over Fast CDR's Cdr, member
// by member with operator<< and MemberId, decoding through deserialize_type and a member
// lambda). Both sides write the same octets, which the program checks before it measures.
// At the end it prints the ratio project / reference of every case (CPU time; the median when
// --benchmark_repetitions is above 1).
//
//   bench_cdr [--benchmark_repetitions=5] [--benchmark_enable_random_interleaving=true]
//             [--benchmark_filter=...]

#include "Vornif_DdsPubSubTypes.hpp"

#include <LoadLine.hpp>

#include <benchmark/benchmark.h>
#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The reference: sample types and Fast CDR functions in the shape an IDL generator emits for
// @appendable structures, written against Fast CDR's public API.
namespace reference {

enum class Camera : int32_t
{
    CAMERA_NONE,
    IMG_GP1,
    IMG_GP2,
    IMG_GP3,
    IMG_PDS,
    WFS_GP1,
    WFS_GP2,
    WFS_GP3,
    WFS_PDS,
};

struct StartGuidingArgs
{
    Camera camera{Camera::CAMERA_NONE};
    bool force{false};
};

struct TelFunction
{
    std::string name;
    bool active{false};
    bool enabled{false};
    std::string status;
    std::string message;
    std::string message_time;
};

struct AOFunction
{
    std::string name;
    bool active{false};
    bool enabled{false};
    std::string status;
    std::string message;
    std::string message_time;
    std::string source;
    std::string last_switch_time;
};

struct VornStatusTel
{
    bool quality{false};
    bool sim{false};
    std::string status;
    TelFunction tel_guiding;
    TelFunction gp_centering;
    TelFunction m1_offload;
    AOFunction ao;
};

eprosima::fastcdr::EncodingAlgorithmFlag appendable(eprosima::fastcdr::CdrVersion version)
{
    return version == eprosima::fastcdr::CdrVersion::XCDRv2 ? eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
                                                            : eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

} // namespace reference

namespace eprosima::fastcdr {

// StartGuidingArgs

template <>
size_t calculate_serialized_size(CdrSizeCalculator& calculator, const reference::StartGuidingArgs& data,
                                 size_t& current_alignment)
{
    EncodingAlgorithmFlag previous_encoding = calculator.get_encoding();
    size_t calculated_size = calculator.begin_calculate_type_serialized_size(
        reference::appendable(calculator.get_cdr_version()), current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(0), data.camera, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(1), data.force, current_alignment);
    calculated_size += calculator.end_calculate_type_serialized_size(previous_encoding, current_alignment);
    return calculated_size;
}

template <>
void serialize(Cdr& scdr, const reference::StartGuidingArgs& data)
{
    Cdr::state current_state(scdr);
    scdr.begin_serialize_type(current_state, reference::appendable(scdr.get_cdr_version()));
    scdr << MemberId(0) << data.camera << MemberId(1) << data.force;
    scdr.end_serialize_type(current_state);
}

template <>
void deserialize(Cdr& cdr, reference::StartGuidingArgs& data)
{
    cdr.deserialize_type(reference::appendable(cdr.get_cdr_version()),
                         [&data](Cdr& dcdr, const MemberId& mid) -> bool
                         {
                             bool ret_value = true;
                             switch (mid.id)
                             {
                             case 0:
                                 dcdr >> data.camera;
                                 break;
                             case 1:
                                 dcdr >> data.force;
                                 break;
                             default:
                                 ret_value = false;
                                 break;
                             }
                             return ret_value;
                         });
}

// TelFunction

template <>
size_t calculate_serialized_size(CdrSizeCalculator& calculator, const reference::TelFunction& data,
                                 size_t& current_alignment)
{
    EncodingAlgorithmFlag previous_encoding = calculator.get_encoding();
    size_t calculated_size = calculator.begin_calculate_type_serialized_size(
        reference::appendable(calculator.get_cdr_version()), current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(0), data.name, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(1), data.active, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(2), data.enabled, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(3), data.status, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(4), data.message, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(5), data.message_time, current_alignment);
    calculated_size += calculator.end_calculate_type_serialized_size(previous_encoding, current_alignment);
    return calculated_size;
}

template <>
void serialize(Cdr& scdr, const reference::TelFunction& data)
{
    Cdr::state current_state(scdr);
    scdr.begin_serialize_type(current_state, reference::appendable(scdr.get_cdr_version()));
    scdr << MemberId(0) << data.name << MemberId(1) << data.active << MemberId(2) << data.enabled << MemberId(3)
         << data.status << MemberId(4) << data.message << MemberId(5) << data.message_time;
    scdr.end_serialize_type(current_state);
}

template <>
void deserialize(Cdr& cdr, reference::TelFunction& data)
{
    cdr.deserialize_type(reference::appendable(cdr.get_cdr_version()),
                         [&data](Cdr& dcdr, const MemberId& mid) -> bool
                         {
                             bool ret_value = true;
                             switch (mid.id)
                             {
                             case 0:
                                 dcdr >> data.name;
                                 break;
                             case 1:
                                 dcdr >> data.active;
                                 break;
                             case 2:
                                 dcdr >> data.enabled;
                                 break;
                             case 3:
                                 dcdr >> data.status;
                                 break;
                             case 4:
                                 dcdr >> data.message;
                                 break;
                             case 5:
                                 dcdr >> data.message_time;
                                 break;
                             default:
                                 ret_value = false;
                                 break;
                             }
                             return ret_value;
                         });
}

// AOFunction

template <>
size_t calculate_serialized_size(CdrSizeCalculator& calculator, const reference::AOFunction& data,
                                 size_t& current_alignment)
{
    EncodingAlgorithmFlag previous_encoding = calculator.get_encoding();
    size_t calculated_size = calculator.begin_calculate_type_serialized_size(
        reference::appendable(calculator.get_cdr_version()), current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(0), data.name, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(1), data.active, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(2), data.enabled, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(3), data.status, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(4), data.message, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(5), data.message_time, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(6), data.source, current_alignment);
    calculated_size +=
        calculator.calculate_member_serialized_size(MemberId(7), data.last_switch_time, current_alignment);
    calculated_size += calculator.end_calculate_type_serialized_size(previous_encoding, current_alignment);
    return calculated_size;
}

template <>
void serialize(Cdr& scdr, const reference::AOFunction& data)
{
    Cdr::state current_state(scdr);
    scdr.begin_serialize_type(current_state, reference::appendable(scdr.get_cdr_version()));
    scdr << MemberId(0) << data.name << MemberId(1) << data.active << MemberId(2) << data.enabled << MemberId(3)
         << data.status << MemberId(4) << data.message << MemberId(5) << data.message_time << MemberId(6)
         << data.source << MemberId(7) << data.last_switch_time;
    scdr.end_serialize_type(current_state);
}

template <>
void deserialize(Cdr& cdr, reference::AOFunction& data)
{
    cdr.deserialize_type(reference::appendable(cdr.get_cdr_version()),
                         [&data](Cdr& dcdr, const MemberId& mid) -> bool
                         {
                             bool ret_value = true;
                             switch (mid.id)
                             {
                             case 0:
                                 dcdr >> data.name;
                                 break;
                             case 1:
                                 dcdr >> data.active;
                                 break;
                             case 2:
                                 dcdr >> data.enabled;
                                 break;
                             case 3:
                                 dcdr >> data.status;
                                 break;
                             case 4:
                                 dcdr >> data.message;
                                 break;
                             case 5:
                                 dcdr >> data.message_time;
                                 break;
                             case 6:
                                 dcdr >> data.source;
                                 break;
                             case 7:
                                 dcdr >> data.last_switch_time;
                                 break;
                             default:
                                 ret_value = false;
                                 break;
                             }
                             return ret_value;
                         });
}

// VornStatusTel

template <>
size_t calculate_serialized_size(CdrSizeCalculator& calculator, const reference::VornStatusTel& data,
                                 size_t& current_alignment)
{
    EncodingAlgorithmFlag previous_encoding = calculator.get_encoding();
    size_t calculated_size = calculator.begin_calculate_type_serialized_size(
        reference::appendable(calculator.get_cdr_version()), current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(0), data.quality, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(1), data.sim, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(2), data.status, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(3), data.tel_guiding, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(4), data.gp_centering, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(5), data.m1_offload, current_alignment);
    calculated_size += calculator.calculate_member_serialized_size(MemberId(6), data.ao, current_alignment);
    calculated_size += calculator.end_calculate_type_serialized_size(previous_encoding, current_alignment);
    return calculated_size;
}

template <>
void serialize(Cdr& scdr, const reference::VornStatusTel& data)
{
    Cdr::state current_state(scdr);
    scdr.begin_serialize_type(current_state, reference::appendable(scdr.get_cdr_version()));
    scdr << MemberId(0) << data.quality << MemberId(1) << data.sim << MemberId(2) << data.status << MemberId(3)
         << data.tel_guiding << MemberId(4) << data.gp_centering << MemberId(5) << data.m1_offload << MemberId(6)
         << data.ao;
    scdr.end_serialize_type(current_state);
}

template <>
void deserialize(Cdr& cdr, reference::VornStatusTel& data)
{
    cdr.deserialize_type(reference::appendable(cdr.get_cdr_version()),
                         [&data](Cdr& dcdr, const MemberId& mid) -> bool
                         {
                             bool ret_value = true;
                             switch (mid.id)
                             {
                             case 0:
                                 dcdr >> data.quality;
                                 break;
                             case 1:
                                 dcdr >> data.sim;
                                 break;
                             case 2:
                                 dcdr >> data.status;
                                 break;
                             case 3:
                                 dcdr >> data.tel_guiding;
                                 break;
                             case 4:
                                 dcdr >> data.gp_centering;
                                 break;
                             case 5:
                                 dcdr >> data.m1_offload;
                                 break;
                             case 6:
                                 dcdr >> data.ao;
                                 break;
                             default:
                                 ret_value = false;
                                 break;
                             }
                             return ret_value;
                         });
}

} // namespace eprosima::fastcdr

namespace reference {

/// The type support of an appendable type as the generator writes it.
template <typename Sample>
class PubSubType : public eprosima::fastdds::dds::TopicDataType
{
public:
    using type = Sample;

    PubSubType()
    {
        set_name("reference");
        is_compute_key_provided = false;
    }

    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   eprosima::fastdds::dds::DataRepresentationId_t data_representation) override
    {
        const Sample* p_type = static_cast<const Sample*>(data);
        eprosima::fastcdr::FastBuffer fastbuffer(reinterpret_cast<char*>(payload.data), payload.max_size);
        eprosima::fastcdr::Cdr ser(fastbuffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                   data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                                       ? eprosima::fastcdr::CdrVersion::XCDRv1
                                       : eprosima::fastcdr::CdrVersion::XCDRv2);
        payload.encapsulation = ser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        ser.set_encoding_flag(data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                                  ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                  : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
        try
        {
            ser.serialize_encapsulation();
            ser << *p_type;
            ser.set_dds_cdr_options({0, 0});
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            return false;
        }
        payload.length = static_cast<uint32_t>(ser.get_serialized_data_length());
        return true;
    }

    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override
    {
        try
        {
            Sample* p_type = static_cast<Sample*>(data);
            eprosima::fastcdr::FastBuffer fastbuffer(reinterpret_cast<char*>(payload.data), payload.length);
            eprosima::fastcdr::Cdr deser(fastbuffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN);
            deser.read_encapsulation();
            payload.encapsulation = deser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
            deser >> *p_type;
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            return false;
        }
        return true;
    }

    uint32_t calculate_serialized_size(const void* const data,
                                       eprosima::fastdds::dds::DataRepresentationId_t data_representation) override
    {
        try
        {
            eprosima::fastcdr::CdrSizeCalculator calculator(
                data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                    ? eprosima::fastcdr::CdrVersion::XCDRv1
                    : eprosima::fastcdr::CdrVersion::XCDRv2);
            size_t current_alignment{0};
            return static_cast<uint32_t>(
                       calculator.calculate_serialized_size(*static_cast<const Sample*>(data), current_alignment)) +
                   4u;
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            return 0;
        }
    }

    void* create_data() override { return new Sample(); }

    void delete_data(void* data) override { delete static_cast<Sample*>(data); }

    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                     bool) override
    {
        return false;
    }

    bool compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) override { return false; }
};

} // namespace reference

namespace {

namespace vornif = generated::dds_::vornif;
using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

// The samples, the same values on both sides.

template <typename Sample>
Sample smallSample()
{
    Sample sample;
    sample.camera = decltype(sample.camera)(6);
    sample.force = true;
    return sample;
}

template <typename Function>
Function function(char c)
{
    const std::string text(255, c);
    Function f;
    f.name = text;
    f.active = true;
    f.status = text;
    f.message = text;
    f.message_time = text;
    return f;
}

template <typename Sample>
Sample largestSample()
{
    using Tel = decltype(Sample::tel_guiding);
    using Ao = decltype(Sample::ao);
    const std::string text(255, 's');
    Sample sample;
    sample.quality = true;
    sample.status = text;
    sample.tel_guiding = function<Tel>('t');
    sample.gp_centering = function<Tel>('g');
    sample.m1_offload = function<Tel>('m');
    sample.ao = function<Ao>('a');
    sample.ao.enabled = true;
    sample.ao.source = text;
    sample.ao.last_switch_time = text;
    return sample;
}

template <typename PubSub>
void measureSerialize(benchmark::State& state, DataRepresentationId_t representation, typename PubSub::type sample,
                      uint32_t size)
{
    PubSub support;
    eprosima::fastdds::rtps::SerializedPayload_t payload(size);
    for (auto _ : state)
    {
        if (!support.serialize(&sample, payload, representation))
        {
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(payload.data);
        benchmark::ClobberMemory();
    }
    state.counters["octets"] = payload.length;
}

template <typename PubSub>
void measureDeserialize(benchmark::State& state, DataRepresentationId_t representation, typename PubSub::type sample,
                        uint32_t size)
{
    PubSub support;
    eprosima::fastdds::rtps::SerializedPayload_t payload(size);
    support.serialize(&sample, payload, representation);
    typename PubSub::type read;
    for (auto _ : state)
    {
        if (!support.deserialize(payload, &read))
        {
            state.SkipWithError("deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(read);
        benchmark::ClobberMemory();
    }
    state.counters["octets"] = payload.length;
}

template <typename PubSub>
std::vector<uint8_t> bytes(const typename PubSub::type& sample, DataRepresentationId_t representation)
{
    PubSub support;
    eprosima::fastdds::rtps::SerializedPayload_t payload(support.calculate_serialized_size(&sample, representation));
    if (!support.serialize(&sample, payload, representation))
    {
        return {};
    }
    return {payload.data, payload.data + payload.length};
}

/// One type measured on both sides: the project's type support and the reference's.
template <typename Project, typename Reference>
struct Case
{
    const char* name;
    typename Project::type project;
    typename Reference::type reference;

    /// Both sides write the same octets and read back what they wrote.
    bool agree(DataRepresentationId_t representation) const
    {
        const std::vector<uint8_t> ours = bytes<Project>(project, representation);
        if (ours.empty() || ours != bytes<Reference>(reference, representation))
        {
            std::fprintf(stderr, "%s, representation %d: the project and the reference write different octets\n", name,
                         representation);
            return false;
        }
        return true;
    }

    /// The payload Fast DDS gives both sides to write into: the type's maximum size for a
    /// bounded type, the size the sample needs for an unbounded one.
    uint32_t payloadSize(DataRepresentationId_t representation) const
    {
        Project support;
        return support.is_bounded() ? support.max_serialized_type_size
                                    : support.calculate_serialized_size(&project, representation);
    }

    void add() const
    {
        for (const DataRepresentationId_t representation : {XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION})
        {
            const std::string suffix =
                std::string("/") + name + (representation == XCDR_DATA_REPRESENTATION ? "/XCDR1" : "/XCDR2");
            const uint32_t size = payloadSize(representation);
            benchmark::RegisterBenchmark("Serialize" + suffix + "/project", measureSerialize<Project>, representation,
                                         project, size);
            benchmark::RegisterBenchmark("Serialize" + suffix + "/reference", measureSerialize<Reference>,
                                         representation, reference, size);
            benchmark::RegisterBenchmark("Deserialize" + suffix + "/project", measureDeserialize<Project>,
                                         representation, project, size);
            benchmark::RegisterBenchmark("Deserialize" + suffix + "/reference", measureDeserialize<Reference>,
                                         representation, reference, size);
        }
    }
};

/// Shows every run as the console does and keeps the CPU times, to print the ratios after.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.skipped)
            {
                continue;
            }
            if (run.run_type == Run::RT_Iteration)
            {
                times_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
            }
            else if (run.aggregate_name == "median")
            {
                medians_[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nproject / reference, CPU time (median of the repetitions)\n");
        const std::map<std::string, double> times = all();
        for (const auto& [name, time] : times)
        {
            const std::string suffix = "/project";
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            {
                continue;
            }
            const std::string base = name.substr(0, name.size() - suffix.size());
            const auto reference = times.find(base + "/reference");
            if (reference != times.end() && reference->second > 0)
            {
                std::printf("  %-40s %5.2fx\n", base.c_str(), time / reference->second);
            }
        }
    }

private:
    std::map<std::string, double> all() const
    {
        std::map<std::string, double> out = medians_;
        for (auto [name, times] : times_)
        {
            if (out.count(name) == 0 && !times.empty())
            {
                std::sort(times.begin(), times.end());
                const size_t n = times.size();
                out[name] = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
            }
        }
        return out;
    }

    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    using StartGuiding = Case<vornif::StartGuidingArgsPubSubType, reference::PubSubType<reference::StartGuidingArgs>>;
    using Status = Case<vornif::VornStatusTelPubSubType, reference::PubSubType<reference::VornStatusTel>>;
    const StartGuiding startGuiding{"StartGuidingArgs", smallSample<vornif::StartGuidingArgs>(),
                                    smallSample<reference::StartGuidingArgs>()};
    const Status status{"VornStatusTel", largestSample<vornif::VornStatusTel>(),
                        largestSample<reference::VornStatusTel>()};
    for (const DataRepresentationId_t representation : {XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION})
    {
        if (!startGuiding.agree(representation) || !status.agree(representation))
        {
            return 1;
        }
    }
    startGuiding.add();
    status.add();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    bench::printLoad("before");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    bench::printLoad("after");
    return 0;
}
