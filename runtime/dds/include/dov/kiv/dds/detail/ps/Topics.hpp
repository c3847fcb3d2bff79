#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace eprosima::fastdds::dds {
class DomainParticipant;
class Topic;
} // namespace eprosima::fastdds::dds

namespace dov::kiv::dds::detail::ps {

// The process-wide lock that every DDS binding library holds around topic lookup and
// creation. Recursive, so that a binding holding it may call acquireTopic.
extern std::recursive_mutex g_getTopicMutex;

// The topic `name` of the participant, shared by every entity of the process that asks for
// it: the first caller's `create` makes it (under g_getTopicMutex), later callers get the
// same topic and `second` false. Each returned pointer counts one user; when the last user
// lets go, the topic is deleted through the participant, still under the lock, so that a
// caller never finds a topic that is being deleted. A topic the participant already had
// without this table (made by other code) is shared but never deleted here. When `create`
// returns null nothing is recorded and the result is an empty pointer. The pointer keeps the
// participant alive, so a topic is always deleted before its participant.
// Throws std::system_error when the lock cannot be taken, KivException when the name belongs
// to a topic description that is not a topic; what `create` throws passes through.
std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> acquireTopic(
    const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant, const std::string& name,
    const std::function<eprosima::fastdds::dds::Topic*()>& create);

// How many users the table counts for the participant's topic `name` (0 when it has none).
std::size_t topicUsers(const eprosima::fastdds::dds::DomainParticipant& participant, const std::string& name);

} // namespace dov::kiv::dds::detail::ps
