// Serialize and deserialize time per sample of the vornif DDS type supports: StartGuidingArgs
// (13 octets) and VornStatusTel with every string at 255 characters (the type's maximum
// size), each in XCDR1 and XCDR2.
//
//   bench_cdr [--benchmark_filter=...]

#include "Vornif_DdsPubSubTypes.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace vornif = generated::dds_::vornif;
using eprosima::fastdds::dds::DataRepresentationId_t;

vornif::StartGuidingArgs smallSample()
{
    return {generated::dds_::vorntypes::Camera::WFS_GP2, true};
}

vornif::TelFunction function(char c)
{
    const std::string text(255, c);
    return {text, true, false, text, text, text};
}

vornif::VornStatusTel largestSample()
{
    const std::string text(255, 's');
    vornif::VornStatusTel sample;
    sample.quality = true;
    sample.status = text;
    sample.tel_guiding = function('t');
    sample.gp_centering = function('g');
    sample.m1_offload = function('m');
    sample.ao = {text, true, true, text, text, text, text, text};
    return sample;
}

DataRepresentationId_t representation(const benchmark::State& state)
{
    return static_cast<DataRepresentationId_t>(state.range(0));
}

template <typename PubSub, typename Sample>
void serialize(benchmark::State& state, Sample sample)
{
    PubSub support;
    eprosima::fastdds::rtps::SerializedPayload_t payload(support.max_serialized_type_size);
    for (auto _ : state)
    {
        if (!support.serialize(&sample, payload, representation(state)))
        {
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(payload.data);
    }
    state.counters["octets"] = payload.length;
}

template <typename PubSub, typename Sample>
void deserialize(benchmark::State& state, Sample sample)
{
    PubSub support;
    eprosima::fastdds::rtps::SerializedPayload_t payload(support.max_serialized_type_size);
    support.serialize(&sample, payload, representation(state));
    Sample read;
    for (auto _ : state)
    {
        if (!support.deserialize(payload, &read))
        {
            state.SkipWithError("deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(read);
    }
    state.counters["octets"] = payload.length;
}

void BM_SerializeStartGuidingArgs(benchmark::State& state)
{
    serialize<vornif::StartGuidingArgsPubSubType>(state, smallSample());
}

void BM_DeserializeStartGuidingArgs(benchmark::State& state)
{
    deserialize<vornif::StartGuidingArgsPubSubType>(state, smallSample());
}

void BM_SerializeVornStatusTel(benchmark::State& state)
{
    serialize<vornif::VornStatusTelPubSubType>(state, largestSample());
}

void BM_DeserializeVornStatusTel(benchmark::State& state)
{
    deserialize<vornif::VornStatusTelPubSubType>(state, largestSample());
}

// The argument is the data representation: 0 XCDR1, 2 XCDR2.
BENCHMARK(BM_SerializeStartGuidingArgs)->Arg(0)->Arg(2);
BENCHMARK(BM_DeserializeStartGuidingArgs)->Arg(0)->Arg(2);
BENCHMARK(BM_SerializeVornStatusTel)->Arg(0)->Arg(2);
BENCHMARK(BM_DeserializeVornStatusTel)->Arg(0)->Arg(2);

} // namespace

BENCHMARK_MAIN();
