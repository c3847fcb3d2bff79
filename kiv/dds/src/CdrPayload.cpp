/*
 * Checks a payload's encapsulation header and, for plain CDR and delimited CDR2, points to the
 * body behind it without copying.
 */
#include <kiv/dds/detail/binding/CdrPayload.hpp>

namespace dov::kiv::dds::detail::binding {

namespace cdr_payload {

bool body(eprosima::fastdds::rtps::SerializedPayload_t& payload, Body& found) {
    if (payload.data == nullptr || payload.length < kEncapsulationSize || payload.data[0] != 0) {
        return false;
    }
    // The lowest bit holds the byte order, so it is masked off to compare the kind alone.
    const uint8_t kind = payload.data[1] & 0xfe;
    const bool littleEndian = (payload.data[1] & 1) != 0;
    if (kind != kPlainCdr && kind != kParameterListCdr && kind != kPlainCdr2 && kind != kDelimitedCdr2 &&
        kind != kParameterListCdr2) {
        return false;
    }
    // Set before the next test, so parameter lists and plain CDR2 get their byte order recorded
    // even though the answer is false.
    payload.encapsulation = littleEndian ? CDR_LE : CDR_BE;
    if (kind != kPlainCdr && kind != kDelimitedCdr2) {
        return false;
    }
    // The last value is true when the payload's byte order differs from the host's.
    found = Body{reinterpret_cast<const char*>(payload.data) + kEncapsulationSize, payload.length - kEncapsulationSize,
                 kind == kDelimitedCdr2, littleEndian == kBigEndianHost};
    return true;
}

} // namespace cdr_payload

} // namespace dov::kiv::dds::detail::binding
