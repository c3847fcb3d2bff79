// Helpers shared by the schema tests: byte strings written the way the wire format is usually
// read (hex pairs separated by blanks) and messages looked up by their full names.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::prototest {

inline std::string fromHex(const std::string& hex)
{
    std::string bytes;
    std::string pair;
    for (char c : hex) {
        if (c == ' ') {
            continue;
        }
        pair += c;
        if (pair.size() == 2) {
            bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
            pair.clear();
        }
    }
    if (!pair.empty()) {
        throw std::invalid_argument("odd number of hex digits: " + hex);
    }
    return bytes;
}

inline std::string toHex(const std::string& bytes)
{
    std::string hex;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, hex.empty() ? "%02x" : " %02x", c);
        hex += buf;
    }
    return hex;
}

// A fresh, empty message of the generated type with this full name.
inline std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName)
{
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (descriptor == nullptr) {
        throw std::invalid_argument("no generated message " + fullName);
    }
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

}  // namespace vorn::prototest
