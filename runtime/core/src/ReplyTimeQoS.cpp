/*
 * Gives the reply time of a QoS list as a plain number, or NO_REPLY_TIME when the list has none.
 */
#include <dov/kiv/util/ReplyTimeQoS.hpp>

#include <dov/kiv/util/QosEntries.hpp>

namespace dov::kiv::util {

long getReplyTimeQoS(const Kiv::RrQosList& qos) {
    const auto replyTime = replyTimeOf(qos);
    return replyTime ? static_cast<long>(replyTime->count()) : NO_REPLY_TIME;
}

} // namespace dov::kiv::util
