#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// What every DDS data entity shares: the sample it owns or views, clone and the sample
// assignment. T is the interface class, S the DDS sample type, ST the entity class that
// derives from this one and binds the members (array views, child entities) to the sample.
//
// The entity keeps no copy of any value: every accessor reads or writes the sample. An owned
// sample is held in shared ownership with the views and children handed out, so these never
// outlive it; a viewed sample (noOpDeleter) is only referred to, and whoever made the view
// (a parent, a reader holding a loan) keeps it alive while the view is used.
template <typename T, typename S, typename ST>
class DdsDataEntity : public T {
public:
    using DdsType = S;
    using SampleHolder = binding::SampleHolder<S>;

    ~DdsDataEntity() override = default;

    DdsDataEntity(const DdsDataEntity&) = delete;
    DdsDataEntity& operator=(const DdsDataEntity&) = delete;

    // The sample itself; only for an entity that holds one.
    const S& getDdsSample() const noexcept { return *m_sample; }
    S& getDdsSample() noexcept { return *m_sample; }

    // A new entity owning a copy of the whole sample, whether this one owns or views it.
    std::unique_ptr<T> clone() const override {
        return std::make_unique<ST>(binding::newSample<S>(*m_sample));
    }

protected:
    explicit DdsDataEntity(SampleHolder holder) : m_sample(binding::shareSample(holder)) {}
    explicit DdsDataEntity(std::shared_ptr<S> sample) noexcept : m_sample(std::move(sample)) {}

    DdsDataEntity(DdsDataEntity&& other) noexcept : T(), m_sample(std::move(other.m_sample)) {}

    // Takes the other's sample; the one held before is released (deleted when this entity
    // owned it and nothing handed out still shares it). The interface class's assignment,
    // which copies values through the accessors, is deliberately not run.
    DdsDataEntity& operator=(DdsDataEntity&& other) noexcept {
        m_sample = std::move(other.m_sample);
        return *this;
    }

    // Copies every value of `sample` into the held sample, in place: views and children
    // handed out before show the new values.
    void assignSample(const S& sample) { *m_sample = sample; }

    std::shared_ptr<S> m_sample;
};

// A new entity of class ST with a fresh owned sample; entity and count in one allocation.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

// A new entity of class ST owning a copy of `sample`, which it never refers to afterwards. The
// read paths make one per received sample: two allocations, the copy with its count and the
// entity with its own.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityFrom(const typename ST::DdsType& sample) {
    return std::make_shared<ST>(binding::shareNewSample<typename ST::DdsType>(sample));
}

// A new entity of class ST that views `sample`, which someone else owns and keeps alive while
// the view is used.
template <typename ST>
std::shared_ptr<ST> viewOf(typename ST::DdsType& sample) {
    using Sample = typename ST::DdsType;
    return std::make_shared<ST>(binding::SampleHolder<Sample>(&sample, &binding::noOpDeleter<Sample>));
}

} // namespace dov::kiv::dds::detail::ps
