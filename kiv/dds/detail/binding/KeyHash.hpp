#pragma once

// The instance handle of a keyed sample: its key members in big-endian XCDR2, taken as they
// are when they fit the handle's 16 octets and the type's key always does, or else their MD5
// digest. Instantiated by the type supports of types with key members; the digest and the
// buffer the key is written into are the core's, and only the key's members touch the type.

#include <fastcdr/Cdr.h>
#include <fastdds/rtps/common/InstanceHandle.hpp>

namespace dov::kiv::dds::detail::binding {

/// Writes the key members of the sample at `sample` (the type's serialize_key).
using KeyWriter = void (*)(eprosima::fastcdr::Cdr& cdr, const void* sample);

bool computeKeyHash(const void* sample, KeyWriter writeKey, eprosima::fastdds::rtps::InstanceHandle_t& handle,
                    bool forceMd5, bool keyFitsHandle);

template <typename Sample>
bool computeKeyHash(const Sample& sample, eprosima::fastdds::rtps::InstanceHandle_t& handle, bool forceMd5,
                    bool keyFitsHandle) {
    // Found through the Cdr's namespace, where the generated code declares it for each type.
    const KeyWriter writeKey = [](eprosima::fastcdr::Cdr& cdr, const void* keyed) {
        serialize_key(cdr, *static_cast<const Sample*>(keyed));
    };
    return computeKeyHash(&sample, writeKey, handle, forceMd5, keyFitsHandle);
}

} // namespace dov::kiv::dds::detail::binding
