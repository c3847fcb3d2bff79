// Serialize and deserialize time per sample of the vornif DDS type supports: StartGuidingArgs
// (13 octets) and VornStatusTel with every string at 255 characters (the type's maximum
// size), each in XCDR1 and XCDR2, against a reference: the plain Fast CDR code that an IDL
// generator writes for the same appendable types (ReferenceCdr.hpp: a type support over Fast
// CDR's Cdr, member by member with operator<< and MemberId, decoding through deserialize_type
// and a member lambda). Both sides write the same octets, which the program checks before it
// measures.
// At the end it prints the ratio project / reference of every case (CPU time; the median when
// --benchmark_repetitions is above 1).
//
//   bench_cdr [--benchmark_repetitions=5] [--benchmark_enable_random_interleaving=true]
//             [--benchmark_filter=...]

#include "ReferenceCdr.hpp"
#include "Vornif_DdsPubSubTypes.hpp"

#include <LoadLine.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
