#include <dov/kiv/zpb/detail/Refusals.hpp>

#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/zpb/detail/PeerFault.hpp>

#include <stdexcept>

namespace dov::kiv::zpb::detail {

Refusal headRefusal(ReadResult result) {
    switch (result) {
    case ReadResult::SHORT_TOPIC:
        return Refusal::SHORT_TOPIC;
    case ReadResult::OTHER_TOPIC:
        return Refusal::OTHER_TOPIC;
    case ReadResult::OTHER_VERSION:
        return Refusal::OTHER_VERSION;
    case ReadResult::TOO_LARGE:
        return Refusal::HEAD_TOO_LARGE;
    case ReadResult::TOO_FEW_FRAMES:
        return Refusal::HEAD_TOO_FEW_FRAMES;
    default:
        return Refusal::BAD_HEADER;
    }
}

Refusal payloadRefusal(ReadResult result) {
    switch (result) {
    case ReadResult::TOO_LARGE:
        return Refusal::PAYLOAD_TOO_LARGE;
    case ReadResult::SURPLUS_FRAMES:
        return Refusal::SURPLUS_FRAMES;
    default:
        return Refusal::PAYLOAD_TOO_FEW_FRAMES;
    }
}

Judgements::Judgements(std::initializer_list<std::pair<Refusal, Judgement>> rows) {
    std::array<bool, REFUSALS> given{};
    for (const auto& [refusal, judgement] : rows) {
        const auto at = static_cast<std::size_t>(refusal);
        if (given[at]) {
            throw std::logic_error("A refusal judged twice");
        }
        given[at] = true;
        m_rows[at] = judgement;
    }
    for (bool row : given) {
        if (!row) {
            throw std::logic_error("A refusal without a judgement");
        }
    }
}

const Judgement& RefusalJudge::judge(Refusal refusal, const RefusalFacts& facts, const std::string& peer) const {
    const Judgement& judgement = m_judgements[refusal];
    if (judgement.verdict == Verdict::PEER_FAULT) {
        raise(refusal, facts);
    }
    m_throttle.log(m_logger, judgement.level, peer, facts.kind != nullptr ? facts.kind : judgement.kind,
                   [&] { return text(judgement, facts); });
    return judgement;
}

void RefusalJudge::raise(Refusal refusal, const RefusalFacts& facts) const {
    const Judgement& judgement = m_judgements[refusal];
    throw PeerFault(judgement.kind, text(judgement, facts));
}

std::string RefusalJudge::text(const Judgement& judgement, const RefusalFacts& facts) {
    const std::string pattern = judgement.text;
    std::string out;
    out.reserve(pattern.size() + facts.where.size());
    for (std::size_t at = 0; at < pattern.size();) {
        const std::size_t open = pattern.find('{', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
        if (close == std::string::npos) {
            out.append(pattern, at, std::string::npos);
            break;
        }
        out.append(pattern, at, open - at);
        const std::string name = pattern.substr(open + 1, close - open - 1);
        const MessageReader* message = facts.message;
        if (name == "where") {
            out += facts.where;
        } else if (name == "expected") {
            out += facts.expected;
        } else if (name == "received") {
            out += facts.received;
        } else if (name == "error") {
            out += facts.error;
        } else if (name == "topic" && message != nullptr) {
            out += util::hexPreview(message->topicFrame().data(), message->topicFrame().size());
        } else if (name == "topicBytes" && message != nullptr) {
            out += std::to_string(message->topicFrame().size());
        } else if (name == "headerBytes" && message != nullptr) {
            out += std::to_string(message->headerSize());
        } else {
            out.append(pattern, open, close - open + 1);
        }
        at = close + 1;
    }
    return out;
}

} // namespace dov::kiv::zpb::detail
