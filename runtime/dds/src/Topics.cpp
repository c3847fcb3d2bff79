/*
 * Shares one DDS topic per participant and name among its users by counting them. acquireTopic
 * finds, adopts or creates the topic, adds a user and returns a shared_ptr whose deleter calls
 * release, which removes the table entry with the last user and goes on to delete the topic if it
 * was created here. The table is read and changed under g_getTopicMutex, and the deleter's copy of
 * the participant pointer keeps the participant alive until the topic has been let go.
 */
#include <dov/kiv/dds/detail/ps/Topics.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <map>

namespace dov::kiv::dds::detail::ps {

std::recursive_mutex g_getTopicMutex;

namespace {

using eprosima::fastdds::dds::DomainParticipant;
using eprosima::fastdds::dds::Topic;
using dov::kiv::dds::detail::DdsEnd;

// Never destroyed: entities may be made and let go of while the exit handlers run.
log4cplus::Logger& logger() {
    static auto* const instance = new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.dds.internal"));
    return *instance;
}

struct Entry {
    Topic* topic = nullptr;
    std::size_t users = 0;
    // True only for a topic made by the create callback; one found through the participant's
    // lookup stays false and is not deleted here.
    bool owned = false;
};

// Guarded by g_getTopicMutex. Keyed by participant, then topic name; a participant leaves
// the table with its last topic, before it can be deleted.
std::map<const DomainParticipant*, std::map<std::string, Entry>>& table() {
    static auto* instance = new std::map<const DomainParticipant*, std::map<std::string, Entry>>;
    return *instance;
}

void release(const std::shared_ptr<DomainParticipant>& participant, const std::string& name) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> lock(g_getTopicMutex);
        auto topics = table().find(participant.get());
        if (topics == table().end()) {
            return;
        }
        auto entry = topics->second.find(name);
        // With two users the first release leaves 1 and returns; the second reaches 0 and goes on
        // to drop the entry.
        if (entry == topics->second.end() || --entry->second.users > 0) {
            return;
        }
        // Copied because erase destroys the entry, while its topic and ownership are still needed
        // below.
        const Entry last = entry->second;
        topics->second.erase(entry);
        if (topics->second.empty()) {
            table().erase(topics);
        }
        const DdsEnd::Deleting deleting;
        if (!last.owned || !deleting.allowed()) {
            return;
        }
        const auto rc = participant->delete_topic(last.topic);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            // A writer or reader still attached: an entity let its topic go before them.
            LOG4CPLUS_ERROR(logger(), "Failed to delete topic " << name << " code:" << rc);
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Failed to release topic " << name << ": " << e.what());
    }
}

} // namespace

std::pair<std::shared_ptr<Topic>, bool> acquireTopic(const std::shared_ptr<DomainParticipant>& participant,
                                                     const std::string& name,
                                                     const std::function<Topic*()>& create) {
    std::lock_guard<std::recursive_mutex> lock(g_getTopicMutex);
    // operator[] adds an empty inner map for a new participant, so the paths that leave without
    // storing an entry erase it again.
    auto& topics = table()[participant.get()];
    auto entry = topics.find(name);
    bool created = false;
    if (entry == topics.end()) {
        Entry fresh;
        if (auto* description = participant->lookup_topicdescription(name)) {
            fresh.topic = dynamic_cast<Topic*>(description);
            if (fresh.topic == nullptr) {
                if (topics.empty()) {
                    table().erase(participant.get());
                }
                throw KivException("Topic name " + name + " is taken by a topic description that is not a topic");
            }
        } else {
            try {
                fresh.topic = create();
            } catch (...) {
                if (topics.empty()) {
                    table().erase(participant.get());
                }
                throw;
            }
            if (fresh.topic == nullptr) {
                if (topics.empty()) {
                    table().erase(participant.get());
                }
                // A null from create is passed on without an entry or a user, so a later call for
                // the same name tries again.
                return {nullptr, false};
            }
            fresh.owned = true;
            created = true;
        }
        entry = topics.emplace(name, fresh).first;
    }
    // Counted before the shared_ptr is built: if allocating its control block throws, it runs the
    // deleter, which takes this user off again.
    ++entry->second.users;
    std::shared_ptr<Topic> topic(entry->second.topic,
                                 [participant, name](Topic*) { release(participant, name); });
    return {std::move(topic), created};
}

std::size_t topicUsers(const DomainParticipant& participant, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(g_getTopicMutex);
    // find rather than operator[], so that asking about an unknown participant gives 0 and leaves
    // no empty map behind.
    const auto topics = table().find(&participant);
    if (topics == table().end()) {
        return 0;
    }
    const auto entry = topics->second.find(name);
    return entry == topics->second.end() ? 0 : entry->second.users;
}

} // namespace dov::kiv::dds::detail::ps
