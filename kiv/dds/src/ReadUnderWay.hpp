#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <string>

namespace dov::kiv::dds::detail::ps {

// One read of a subscriber's reader that does not wait (read, the instance and loaned reads,
// readDataEvents without a wait, the most-recent-value read once its delay is over), from
// before it looks at the subscriber to its end: work in flight for the process's end, which
// deletes the reader only after the reads under way have ended, and leaves it to one still
// running at its bound. A read that would start once the end has begun is refused as on a
// closed subscriber. The waits of poll and readDataEvents are not counted here: the close at
// the process's end ends them through the subscriber's wait gate. The cost per read is that
// of a pass of the end, two atomic counts.
class ReadUnderWay {
public:
    explicit ReadUnderWay(const std::string& uri) {
        if (!underWay.started()) {
            throw dov::kiv::IllegalStateException("Entity closed Uri: " + uri);
        }
    }

    ReadUnderWay(const ReadUnderWay&) = delete;
    ReadUnderWay& operator=(const ReadUnderWay&) = delete;

private:
    const util::ProcessEnd::Pass underWay;
};

} // namespace dov::kiv::dds::detail::ps
