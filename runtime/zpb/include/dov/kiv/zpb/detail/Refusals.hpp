#pragma once

#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail {

// Why a zpb receiver refuses a message: where its MessageReader stopped, or what the receiver
// found in what it read.
enum class Refusal : std::size_t {
    SHORT_TOPIC,
    OTHER_TOPIC,
    OTHER_VERSION,
    HEAD_TOO_LARGE,
    HEAD_TOO_FEW_FRAMES,
    BAD_HEADER,
    // A reply's header without the sequence number of the call it answers.
    NO_SEQUENCE,
    // A header with the type hash of another type.
    OTHER_TYPE,
    PAYLOAD_TOO_LARGE,
    PAYLOAD_TOO_FEW_FRAMES,
    SURPLUS_FRAMES,
    // A payload that does not decode as the receiver's type.
    UNDECODABLE,
    // An exception while the message was read.
    UNREADABLE,
};
inline constexpr std::size_t REFUSALS = static_cast<std::size_t>(Refusal::UNREADABLE) + 1;

// The refusal that readHead() or readPayload() ended with; not for ReadResult::READ.
Refusal headRefusal(ReadResult result);
Refusal payloadRefusal(ReadResult result);

// What a receiver does with a message it refuses, besides the record.
enum class Verdict {
    // Drops it.
    DROP,
    // Drops it and fails the call it answers with the judgement's callFailure.
    FAIL_CALL,
    // Drops it and fails every call under way: none will be answered in a form the receiver reads.
    FAIL_ALL_CALLS,
    // Throws it as a PeerFault of the judgement's kind and text, for the receiver's handler of
    // unreadable messages (Refusal::UNREADABLE) to record.
    PEER_FAULT,
};

// How one receiver judges one refusal. The text may name facts of the message and the receiver:
// {where} (the receiver), {topic} (a preview of the topic frame), {topicBytes}, {headerBytes},
// {expected}, {received} and {error} (what an exception said).
struct Judgement {
    Verdict verdict;
    log4cplus::LogLevel level;
    // What LogThrottle counts the records by.
    const char* kind;
    const char* text;
    const char* callFailure = nullptr;
};

// What a refusal's text may name; the message's facts come from the reader when it is given.
struct RefusalFacts {
    std::string where;
    std::string expected;
    std::string received;
    std::string error;
    const MessageReader* message = nullptr;
    // Counts the record by another kind than the judgement's (a PeerFault's own).
    const char* kind = nullptr;
};

// One receiver's judgements, one for every refusal: a table missing one is refused when built.
class Judgements {
public:
    Judgements(std::initializer_list<std::pair<Refusal, Judgement>> rows);
    const Judgement& operator[](Refusal refusal) const { return m_rows[static_cast<std::size_t>(refusal)]; }

private:
    std::array<Judgement, REFUSALS> m_rows{};
};

// The one judge of a refused zpb read: writes the record the receiver's table gives the refusal,
// held back by the receiver's throttle per peer and kind, and answers the judgement, or throws
// it where the verdict is a PeerFault. A record never quotes more of the peer's bytes than a
// preview of its topic frame.
class RefusalJudge {
public:
    RefusalJudge(const Judgements& judgements, const log4cplus::Logger& logger, util::LogThrottle& throttle)
        : m_judgements(judgements), m_logger(logger), m_throttle(throttle) {}

    const Judgement& judge(Refusal refusal, const RefusalFacts& facts, const std::string& peer = {}) const;
    // Throws the refusal as a PeerFault of its judgement's kind and text, whatever the verdict: for
    // a receiver that cannot go on with the message.
    [[noreturn]] void raise(Refusal refusal, const RefusalFacts& facts) const;

    // The judgement's text with the facts put in.
    static std::string text(const Judgement& judgement, const RefusalFacts& facts);

private:
    const Judgements& m_judgements;
    log4cplus::Logger m_logger;
    util::LogThrottle& m_throttle;
};

} // namespace dov::kiv::zpb::detail
