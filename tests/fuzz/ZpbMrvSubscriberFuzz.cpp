// The most-recent-value zpb subscriber's receive path (see ZpbSubscriberFuzz.hpp).

#include "ZpbSubscriberFuzz.hpp"

#include <dov/kiv/ps/MrvSubscriber.hpp>

extern "C" void* generated_zpb_MrvSubscriber_vornif_BlockArgs(const std::string& uri,
                                                              const dov::kiv::Kiv::PsQosList& qos,
                                                              const dov::kiv::Kiv::Properties& properties,
                                                              const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);

namespace {

// A type without key members is one instance: the latest value is all there is.
struct MostRecentValue {
    using Subscriber = std::unique_ptr<dov::kiv::ps::MrvSubscriber<vornif::BlockArgs>>;
    // Kind's half of the contract with fuzzSubscriber, which calls this once, when its static
    // harness is built. The subscriber has to be made on the given kiv, because the harness then
    // takes that runtime's last registration as the socket it feeds.
    static Subscriber create(const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv,
                             const dov::kiv::Kiv::Properties& properties) {
        // The entry point returns void*, so this cast is unchecked: the named type must be the one
        // the entry point converted from.
        return Subscriber(static_cast<dov::kiv::ps::MrvSubscriber<vornif::BlockArgs>*>(
            generated_zpb_MrvSubscriber_vornif_BlockArgs(vorn_fuzz::SUBSCRIBER_URI, {}, properties, kiv)));
    }
    // A latest value that is the marker counts 0 and any other counts 1. An input whose block is
    // itself named "marker" also counts 0, which only lowers the count, and fuzzSubscriber fails
    // only on one that is too high.
    static std::size_t taken(dov::kiv::ps::MrvSubscriber<vornif::BlockArgs>& subscriber) {
        std::size_t taken = 0;
        for (const auto& sample : subscriber.readMostRecent(std::chrono::milliseconds(0))) {
            taken += sample->getBlockName() != vorn_fuzz::MARKER ? 1 : 0;
        }
        return taken;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return vorn_fuzz::fuzzSubscriber<MostRecentValue>(data, size);
}
