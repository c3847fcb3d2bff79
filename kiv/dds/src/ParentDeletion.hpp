#pragma once

#include <fastdds/dds/core/ReturnCode.hpp>

#include <log4cplus/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// Held while a data reader or data writer is made or deleted, by every one of them the binding
// makes. Fast DDS keeps one payload pool per topic name for all the readers and writers of the
// topic in the process, made again once the last of them has gone, and its registry looks the
// pool up in two steps: an endpoint made on one thread while the topic's last other endpoint
// is deleted on another can be handed no pool, and the process ends on a null pointer inside
// create_datareader or create_datawriter. Nothing of the binding is taken under it; a writer's
// wait for acknowledgments comes before it.
std::mutex& endpointChanges();

// How the binding's entities let their Fast DDS objects go: deleted through the parent (a
// writer or reader through its DDS publisher or subscriber, those through the participant) by
// `remove`, which makes that call and answers its code; unless the process's end has left Fast
// DDS alone by then (DdsEnd::Deleting), when the object is not touched. A code other than OK is
// logged at ERROR as `failure` followed by " code:" and the code, an exception as `failure`
// with its text; nothing is thrown, since the deletion runs where a failure can go nowhere (a
// release, a destructor). False when the object was left alone. The topics and participants
// that entities share are the runtime's, which deletes them its own way
// (runtime/dds/src/Topics.cpp, DdsKiv.cpp).
class ParentDeletion {
public:
    template <typename Remove>
    static bool run(const log4cplus::Logger& logger, const std::string& failure, Remove& remove) noexcept {
        return run(logger, failure, &call<Remove>, &remove);
    }

private:
    using Call = eprosima::fastdds::dds::ReturnCode_t (*)(void* remove);

    template <typename Remove>
    static eprosima::fastdds::dds::ReturnCode_t call(void* remove) {
        return (*static_cast<Remove*>(remove))();
    }

    static bool run(const log4cplus::Logger& logger, const std::string& failure, Call call, void* remove) noexcept;
};

// `made`, owned by a shared pointer whose deleter lets it go by ParentDeletion with
// `remove(made)`; `remove` keeps what the deletion needs (the parent) until then. When the
// object is left alone, `leftAlone` runs instead. Should the pointer not be made (no memory),
// the object is deleted at once and the error goes on.
template <typename Entity, typename Remove, typename LeftAlone>
std::shared_ptr<Entity> ownThroughParent(Entity* made, const log4cplus::Logger& logger, std::string failure,
                                         Remove remove, LeftAlone leftAlone) {
    return std::shared_ptr<Entity>(made, [logger, failure = std::move(failure), remove = std::move(remove),
                                          leftAlone = std::move(leftAlone)](Entity* doomed) mutable noexcept {
        auto removal = [&remove, doomed] { return remove(doomed); };
        if (!ParentDeletion::run(logger, failure, removal)) {
            leftAlone();
        }
    });
}

template <typename Entity, typename Remove>
std::shared_ptr<Entity> ownThroughParent(Entity* made, const log4cplus::Logger& logger, std::string failure,
                                         Remove remove) {
    return ownThroughParent(made, logger, std::move(failure), std::move(remove), []() noexcept {});
}

} // namespace dov::kiv::dds::detail::ps
