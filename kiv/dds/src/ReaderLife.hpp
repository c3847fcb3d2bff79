#pragma once

#include <kiv/dds/detail/ps/TopicEntity.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The DataReader and the topic of a subscriber, with the mutex that guards them and the
// entity's state between the subscriber's operations and its close. An operation holds a share
// of the reader while it runs, so that a close on another thread (one waiting for data, for
// instance) deletes the reader only once that operation lets it go.
class ReaderLife {
public:
    using Reader = std::shared_ptr<eprosima::fastdds::dds::DataReader>;
    using Topic = std::shared_ptr<eprosima::fastdds::dds::Topic>;

    // What a close took from the subscriber. Declared so that the reader goes first, then its topic.
    struct Remains {
        Topic topic;
        Reader reader;
    };

    // The reader of an open subscriber, shared for the caller's operation. `check` throws when
    // the subscriber is not open.
    template <typename Check>
    Reader open(const Check& check) {
        std::lock_guard<std::mutex> lock(mutex);
        check();
        return reader;
    }

    // Takes the reader and the topic from an open subscriber and sets `state` CLOSED, after
    // `takeFirst` has taken under the same lock what the caller lets go of before the reader;
    // nothing when the subscriber was closed already.
    template <typename TakeFirst>
    std::optional<Remains> close(std::atomic<int32_t>& state, TakeFirst&& takeFirst) {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == CLOSED) {
            return std::nullopt;
        }
        takeFirst();
        Remains remains{std::move(topic), std::move(reader)};
        state = CLOSED;
        return remains;
    }

    std::optional<Remains> close(std::atomic<int32_t>& state) {
        return close(state, [] {});
    }

    // Runs `use` under the lock, where no close meets it half-way; for what a subscriber keeps
    // beside the reader and lets go in close's `takeFirst`.
    template <typename Use>
    void whileLocked(Use&& use) {
        std::lock_guard<std::mutex> lock(mutex);
        use();
    }

    // Set while the subscriber is built, before any operation; from then on close() alone
    // changes them.
    Topic topic;
    Reader reader;

private:
    std::mutex mutex;
};

} // namespace dov::kiv::dds::detail::ps
