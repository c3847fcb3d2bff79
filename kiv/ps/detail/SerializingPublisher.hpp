#pragma once

#include <chrono>
#include <memory>

namespace dov::kiv::ps::detail {

// A sample turned into what its publisher sends, made by that publisher's serialize(): its
// wire form, or where the middleware serialises as it writes, a copy of the binding's own
// sample. It holds all the publish needs of the sample, so the sample may change or go
// meanwhile.
class SerializedSample {
public:
    virtual ~SerializedSample() = default;

protected:
    SerializedSample() = default;
    SerializedSample(const SerializedSample&) = default;
    SerializedSample& operator=(const SerializedSample&) = default;
};

// A publisher of the interface type T that can turn a sample into its wire form apart from
// sending it, offered beside InstancePublisher<T>. Code that may read the caller's sample only
// for a short while (the Python binding: while it holds the interpreter lock) serialises then,
// and publishes the result once it has let go of the sample; where a publisher offers none,
// it hands the publisher a copy instead.
template <typename T>
class SerializingPublisher {
public:
    virtual ~SerializingPublisher() = default;

    // The sample's wire form (or the binding's copy); nullptr when the sample is no entity of this publisher's binding,
    // which the ordinary publish then refuses as always. Checks nothing else: whatever the
    // publish would refuse of the sample, publishSerialized refuses in the same order.
    virtual std::unique_ptr<SerializedSample> serialize(const T& sample) const = 0;

    // Does what publish(*timestamp, sample, timeout) (publish(sample, timeout) for a null
    // timestamp) does with the sample that this publisher made `serialized` of. A publisher
    // may take from `serialized` what it sends.
    virtual void publishSerialized(const double* timestamp, SerializedSample& serialized,
                                   const std::chrono::milliseconds& timeout) = 0;

protected:
    SerializingPublisher() = default;
    SerializingPublisher(const SerializingPublisher&) = default;
    SerializingPublisher& operator=(const SerializingPublisher&) = default;
};

} // namespace dov::kiv::ps::detail
