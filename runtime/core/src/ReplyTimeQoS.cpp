#include <dov/kiv/util/ReplyTimeQoS.hpp>

#include <dov/kiv/rr/qos/ReplyTime.hpp>

namespace dov::kiv::util {

long getReplyTimeQoS(const Kiv::RrQosList& qos) {
    for (const auto& entry : qos) {
        if (const auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(entry.get())) {
            return static_cast<long>(replyTime->getDuration().count());
        }
    }
    return 2147483647L;
}

} // namespace dov::kiv::util
