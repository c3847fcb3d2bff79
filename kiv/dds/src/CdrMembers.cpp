/*
 * Reads strings and struct members from a CDR stream, testing lengths from the payload before
 * relying on them. In XCDRv2 a DHEADER bounds the members; in the older version they simply follow
 * one another. A length that does not fit ends in an exception.
 */
#include <kiv/dds/detail/binding/CdrMembers.hpp>

#include <fastcdr/exceptions/NotEnoughMemoryException.h>

#include <cstddef>

namespace dov::kiv::dds::detail::binding {

eprosima::fastcdr::EncodingAlgorithmFlag structEncoding(eprosima::fastcdr::CdrVersion version) {
    return version == eprosima::fastcdr::CdrVersion::XCDRv2 ? eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
                                                            : eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

void readString(eprosima::fastcdr::Cdr& cdr, std::string& value) {
    uint32_t length = 0;
    cdr.deserialize(length);
    const char* const characters = cdr.get_current_position();
    if (!cdr.jump(length)) {
        throw eprosima::fastcdr::exception::NotEnoughMemoryException(
            "The string is longer than the rest of the payload");
    }
    cdr_rules::checkReadString(characters, length);
    // The length counts the closing NUL: "abc" arrives as 4 and 3 characters are kept. A length of
    // 0 would wrap around here, so the check has to come first.
    value.assign(characters, length - 1);
}

void readMembers(eprosima::fastcdr::Cdr& cdr, uint32_t count, MemberRead read, void* reader) {
    if (cdr.get_cdr_version() != eprosima::fastcdr::CdrVersion::XCDRv2) {
        for (uint32_t id = 0; id < count; ++id) {
            read(cdr, id, reader);
        }
        return;
    }
    uint32_t length = 0;
    cdr.deserialize(length);
    const eprosima::fastcdr::Cdr::state members(cdr);
    if (!cdr.jump(length)) {
        cdr_rules::longDheader();
    }
    // The jump only proved that the whole length is there; reading starts again at the first
    // member.
    cdr.set_state(members);
    const char* const first = cdr.get_current_position();
    const auto used = [&cdr, first] { return static_cast<size_t>(cdr.get_current_position() - first); };
    for (uint32_t id = 0; id < count; ++id) {
        if (used() >= length) {
            cdr_rules::pastDheader();
        }
        read(cdr, id, reader);
        if (used() > length) {
            cdr_rules::pastDheader();
        }
    }
    // Steps over members this side does not know, so the stream ends up behind the struct: length
    // 12 with 8 used skips 4. The loop keeps used() within length, so this cannot wrap.
    cdr.jump(length - used());
}

} // namespace dov::kiv::dds::detail::binding
