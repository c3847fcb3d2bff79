#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace dov::kiv::dds::detail::binding {

// The deleter of a data entity that only views a sample owned elsewhere (a loaned sample, the
// nested member inside a parent's sample): releasing the entity leaves the sample alone.
template <typename S>
void noOpDeleter(S*) noexcept {}

// The deleter of a data entity that owns its sample.
template <typename S>
void ddsSampleDeleter(S* sample) noexcept {
    delete sample;
}

// A sample together with the function that releases it: ddsSampleDeleter when the holder owns
// the sample, noOpDeleter when it only views it.
template <typename S>
using SampleHolder = std::unique_ptr<S, void (*)(S*)>;

// A new owned sample, value-initialised, or a copy of `source`.
template <typename S, typename... Source>
SampleHolder<S> newSample(const Source&... source) {
    S* sample = new (std::nothrow) S(source...);
    if (sample == nullptr) {
        throw std::runtime_error("failed to create a DDS sample");
    }
    return SampleHolder<S>(sample, &ddsSampleDeleter<S>);
}

// A new owned sample, a copy of `source`, in shared ownership from the start: sample and count
// in one allocation.
template <typename S>
std::shared_ptr<S> shareNewSample(const S& source) {
    try {
        return std::make_shared<S>(source);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("failed to create a DDS sample");
    }
}

// The sample of a holder as the entity keeps it. An owned sample is shared with every array
// view and child entity handed out, so that none of them ever reads a sample that has gone;
// a viewed sample is referred to without ownership (whoever made the view keeps the sample),
// so viewing costs no allocation. Ownership passes from the holder only once the count is
// made: a failure leaves the holder to release its sample, once.
template <typename S>
std::shared_ptr<S> shareSample(SampleHolder<S>& holder) {
    if (!holder) {
        return {};
    }
    if (holder.get_deleter() == &noOpDeleter<S>) {
        return std::shared_ptr<S>(std::shared_ptr<S>(), holder.release());
    }
    return std::shared_ptr<S>(std::move(holder));
}

} // namespace dov::kiv::dds::detail::binding
