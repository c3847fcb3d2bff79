/*
 * Turns a sample's key into a 16-byte instance handle. The key is serialized through the caller's
 * writer as big-endian plain CDR2, so the bytes do not depend on the machine's byte order, and is
 * then either copied into the handle or hashed with MD5.
 */
#include <kiv/dds/detail/binding/KeyHash.hpp>

#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <fastdds/utils/md5.hpp>

#include <cstddef>
#include <vector>

namespace dov::kiv::dds::detail::binding {

bool computeKeyHash(const void* sample, KeyWriter writeKey, eprosima::fastdds::rtps::InstanceHandle_t& handle,
                    bool forceMd5, bool keyFitsHandle) {
    std::vector<char> buffer(64);
    try {
        while (true) {
            eprosima::fastcdr::FastBuffer fast(buffer.data(), buffer.size());
            eprosima::fastcdr::Cdr cdr(fast, eprosima::fastcdr::Cdr::BIG_ENDIANNESS,
                                       eprosima::fastcdr::CdrVersion::XCDRv2);
            cdr.set_encoding_flag(eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR2);
            try {
                writeKey(cdr, sample);
            } catch (const eprosima::fastcdr::exception::NotEnoughMemoryException&) {
                // Each retry serializes the key from the start with a new stream, in a buffer of
                // 64, 256, 1024 bytes and so on.
                buffer.resize(buffer.size() * 4);
                continue;
            }
            const size_t length = cdr.get_serialized_data_length();
            // A key of 4 bytes is copied and followed by 12 zeros; one of 20 bytes is hashed.
            // Without keyFitsHandle even a short key is hashed.
            if (forceMd5 || !keyFitsHandle || length > 16) {
                eprosima::fastdds::MD5 md5;
                md5.init();
                md5.update(buffer.data(), static_cast<unsigned int>(length));
                md5.finalize();
                for (size_t i = 0; i < 16; ++i) {
                    handle.value[i] = md5.digest[i];
                }
            } else {
                // Each octet through the writing operator, which marks the handle as set.
                for (size_t i = 0; i < 16; ++i) {
                    handle.value[i] = i < length ? static_cast<eprosima::fastdds::rtps::octet>(buffer[i]) : 0;
                }
            }
            return true;
        }
    } catch (const eprosima::fastcdr::exception::Exception&) {
        // The handle is written only after serialization has succeeded, so it is unchanged here.
        return false;
    }
}

} // namespace dov::kiv::dds::detail::binding
