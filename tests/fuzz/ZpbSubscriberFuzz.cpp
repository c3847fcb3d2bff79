// The queued zpb subscriber's receive path (see ZpbSubscriberFuzz.hpp).

#include "ZpbSubscriberFuzz.hpp"

#include <dov/kiv/ps/Subscriber.hpp>

extern "C" void* generated_zpb_Subscriber_vornif_BlockArgs(const std::string& uri, const dov::kiv::Kiv::PsQosList& qos,
                                                           const dov::kiv::Kiv::Properties& properties,
                                                           const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);

namespace {

// The queued counterpart of the most-recent-value kind: samples are counted as they are read.
struct Queued {
    using Subscriber = std::unique_ptr<dov::kiv::ps::Subscriber<vornif::BlockArgs>>;
    static Subscriber create(const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv,
                             const dov::kiv::Kiv::Properties& properties) {
        return Subscriber(static_cast<dov::kiv::ps::Subscriber<vornif::BlockArgs>*>(
            generated_zpb_Subscriber_vornif_BlockArgs(vorn_fuzz::SUBSCRIBER_URI, {}, properties, kiv)));
    }
    // fuzzSubscriber calls this twice for an input: the first call, whose result is dropped, takes
    // the marker out, and the second counts what the input gave. For an input of two frames the
    // limit is 0, so a single sample with another block name aborts the run.
    static std::size_t taken(dov::kiv::ps::Subscriber<vornif::BlockArgs>& subscriber) {
        std::size_t taken = 0;
        for (const auto& sample : subscriber.read(0)) {
            taken += sample->getBlockName() != vorn_fuzz::MARKER ? 1 : 0;
        }
        return taken;
    }
};

} // namespace

// The harness is static inside the template's instantiation for Queued, so the first input builds
// the subscriber and later inputs reuse it with whatever state it has kept.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return vorn_fuzz::fuzzSubscriber<Queued>(data, size);
}
