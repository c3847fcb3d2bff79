#pragma once

#include <dov/kiv/KivException.hpp>

#include <zpb.pb.h>

#include <string>

namespace dov::kiv::zpb::detail::rr {

// The text of every middleware exception raised for a completion code other than 0.
inline std::string completionText(const dov::kiv::zpb::rr::ReplyHeader& header) {
    return "Code:" + std::to_string(static_cast<int>(header.code())) + " Message:" +
           (header.has_message() ? header.message() : std::string("Unknown error message"));
}

// Throws the middleware exception of a reply's completion code; returns for code 0.
inline void throwForCompletionCode(const dov::kiv::zpb::rr::ReplyHeader& header) {
    switch (header.code()) {
    case dov::kiv::zpb::rr::COMPLETED:
        return;
    case dov::kiv::zpb::rr::UNHANDLED_EXCEPTION:
        dov::kiv::throw_exception(UnhandledRemoteException(completionText(header)));
    case dov::kiv::zpb::rr::DATA_ENTITY_NULL:
        dov::kiv::throw_exception(DataEntityNullException(completionText(header)));
    case dov::kiv::zpb::rr::TYPE_HASH_MISMATCH:
        dov::kiv::throw_exception(HashMismatchException(completionText(header)));
    default:
        dov::kiv::throw_exception(KivException(completionText(header)));
    }
}

// The result message of command `command` in a completed reply: the reply's data when it
// holds that command's case; nullptr when it holds nothing. A reply that answers another
// command is no answer to this call and fails it.
template <typename Reply>
const auto* completedReturn(const Reply& reply, int command) {
    throwForCompletionCode(reply.header());
    const auto& data = reply.data();
    const int answered = static_cast<int>(data.reply_case());
    if (answered != 0 && answered != command) {
        dov::kiv::throw_exception(KivException("Reply carries the result of command " + std::to_string(answered) +
                                               " instead of command " + std::to_string(command)));
    }
    return answered == 0 ? nullptr : &data;
}

} // namespace dov::kiv::zpb::detail::rr
