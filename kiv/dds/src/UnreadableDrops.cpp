#include <kiv/dds/detail/binding/UnreadableSamples.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <fastdds/rtps/common/Guid.hpp>

#include <sstream>

namespace dov::kiv::dds::detail::ps {

bool UnreadableDrops::drops(const binding::UnreadableSamples& outcome, const eprosima::fastdds::dds::SampleInfo& info,
                            const void* sample) {
    if (!outcome.contains(sample)) {
        return false;
    }
    if (info.sample_state == eprosima::fastdds::dds::NOT_READ_SAMPLE_STATE) {
        logDropped(info.publication_handle);
    }
    return true;
}

void UnreadableDrops::discarded(const binding::UnreadableSamples& outcome) {
    for (std::size_t i = outcome.count(); i > 0; --i) {
        logDropped("unknown");
    }
}

void UnreadableDrops::logDropped(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
    std::ostringstream writer;
    writer << eprosima::fastdds::rtps::iHandle2GUID(handle);
    logDropped(writer.str());
}

void UnreadableDrops::logDropped(const std::string& writer) {
    throttle.log(logger, log4cplus::WARN_LOG_LEVEL, writer, "unreadable sample", [&] {
        return "Dropped a sample that could not be read: its payload is not one of this topic's type. writer:" +
               writer + " Uri:" + uri;
    });
}

} // namespace dov::kiv::dds::detail::ps
