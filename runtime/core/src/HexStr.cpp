/*
 * Writes bytes as lower-case hexadecimal text, two digits each, in full or as a preview of the
 * first 16.
 */
#include <dov/kiv/util/HexStr.hpp>

namespace dov::kiv::util {

std::string hexStr(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xa7 gives "a7". Reading the bytes as unsigned keeps the index within 0
        // to 15.
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string hexStr(const std::string& bytes) {
    return hexStr(bytes.data(), bytes.size());
}

std::string hexPreview(const std::string& bytes) {
    return hexPreview(bytes.data(), bytes.size());
}

std::string hexPreview(const void* data, std::size_t size) {
    constexpr std::size_t shown = 16;
    if (size <= shown) {
        return hexStr(data, size);
    }
    // For 17 bytes: 32 digits, then "...(17 bytes)".
    return hexStr(data, shown) + "...(" + std::to_string(size) + " bytes)";
}

} // namespace dov::kiv::util
