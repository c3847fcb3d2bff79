#include <kiv/zpb/detail/ps/ZpbPublishPath.hpp>

#include <kiv/zpb/detail/binding/CompleteMessage.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>
#include <network/uri.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <thread>

namespace dov::kiv::zpb::detail::ps {

namespace {

bool fillSerialized(const void* source, zmq::message_t& frame, log4cplus::Logger& logger) {
    const auto& serialized = *static_cast<const ZpbSerializedSample*>(source);
    if (!serialized.refusal.empty()) {
        binding::refuseIncomplete(serialized.refusal, logger);
    }
    if (!serialized.serialized) {
        return false;
    }
    frame.copy(serialized.frame);
    return true;
}

} // namespace

ZpbSerializedSample::~ZpbSerializedSample() = default;

ZpbEntityFrame ZpbEntityFrame::of(const ZpbSerializedSample& serialized) { return {&fillSerialized, &serialized}; }

ZpbPublishPath::ZpbPublishPath(const std::string& uri, uint32_t typeHash, ZpbKiv& zpbKiv) : typeHash(typeHash) {
    checkZpbUri(uri, true, true);
    const network::uri parsed(uri);
    const std::string topicName = parsed.path();
    topicIdHash = static_cast<int>(dov::kiv::util::topicNameHash(topicName));
    topicIdFrame = createFrame0(static_cast<unsigned int>(topicIdHash));
    endpointUri = zpbEndpoint(parsed);
    socket = zpbKiv.createDealer();
    LOG4CPLUS_TRACE(publisherLogger, "ZpbPublisher topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                               << " topicIdFrame:" << dov::kiv::util::hexStr(topicIdFrame));
}

std::string ZpbPublishPath::identity() const { return getSocketIdentity(*socket); }

void ZpbPublishPath::publish(const double* timestamp, const std::chrono::milliseconds& timeout,
                             const std::atomic<EntityState>& state, const ZpbEntityFrame& entityFrame) {
    checkEntityState(state);
    dov::kiv::util::checkTimeout(timeout, [this] {
        // Written to the log as well as thrown.
        const char* message = "negative timeout given to publish";
        LOG4CPLUS_ERROR(publisherLogger, message);
        return message;
    });
    std::lock_guard<std::mutex> lock(publishMutex);
    // A close that this publish waited for has withdrawn the socket from the runtime: the
    // sample would go nowhere.
    if (state.load() == CLOSED) {
        checkEntityState(state);
    }
    // On the wall clock, which also stamps the sample.
    auto now = std::chrono::system_clock::now();
    const auto deadline = dov::kiv::util::SystemDeadline::after(timeout, now);

    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_topic_id(static_cast<uint32_t>(topicIdHash));
    header.set_type_hash(typeHash);
    header.set_source_timestamp(
        timestamp != nullptr
            ? *timestamp
            : static_cast<double>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) /
                  1000000000.0);
    header.set_sequence(static_cast<int32_t>(sequence));
    ++sequence;
    std::string zpbHeaderFrame;
    header.SerializePartialToString(&zpbHeaderFrame);

    zmq::message_t zpbDataEntityFrame;
    const bool serialized = entityFrame.fill(entityFrame.source, zpbDataEntityFrame, publisherLogger);
    if (deadline.passed(now)) {
        throw dov::kiv::TimeoutException("timeout");
    }
    if (!serialized) {
        const std::string message = "Zpb data entity failed to serialize";
        LOG4CPLUS_ERROR(publisherLogger, message);
        throw dov::kiv::KivException(message);
    }
    int64_t backoffMs = 1;
    for (;;) {
        // The socket takes the frame it is handed: each attempt hands it a share of the
        // entity frame, which copies no bytes of a long one.
        zmq::message_t zpbDataEntityMsg;
        zpbDataEntityMsg.copy(zpbDataEntityFrame);
        if (attemptSend(zpbHeaderFrame, zpbDataEntityMsg)) {
            return;
        }
        const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.left(now)).count();
        if (remainingMs <= 0) {
            throw dov::kiv::TimeoutException("timeout");
        }
        // Closed meanwhile without the wait for this publish (endWaits): refused as closed.
        checkEntityState(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(backoffMs, remainingMs)));
        backoffMs = backoffMs > remainingMs ? backoffMs : backoffMs * 2;
        now = std::chrono::system_clock::now();
        if (deadline.passed(now)) {
            throw dov::kiv::TimeoutException("timeout");
        }
    }
}

// One attempt; whether the socket took the whole message. A message the socket refuses
// (EAGAIN: no peer, or the high-water mark reached) fails the attempt like an error does,
// and no attempt leaves part of a message behind for the next one to extend (sendMessage).
bool ZpbPublishPath::attemptSend(const std::string& zpbHeaderFrame, zmq::message_t& zpbDataEntityMsg) {
    if (publisherLogger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
        LOG4CPLUS_TRACE(publisherLogger,
                        "Publisher's dealer socket sending topicIdFrame:" << dov::kiv::util::hexStr(topicIdFrame));
        LOG4CPLUS_TRACE(publisherLogger, "Publisher's dealer socket sending zpbHeaderFrameMsg:"
                                             << dov::kiv::util::hexStr(zpbHeaderFrame));
        LOG4CPLUS_TRACE(publisherLogger, "Publisher's dealer socket sending zpbDataEntityMsg:" << dov::kiv::util::hexStr(
                                             zpbDataEntityMsg.data(), zpbDataEntityMsg.size()));
    }
    // Straight onto the endpoint's socket where nothing of this publisher's is on its way
    // through the hub, sparing the runtime's publishing thread a wake-up; else through it.
    if (direct && direct->send(topicIdFrame, zpbHeaderFrame, zpbDataEntityMsg)) {
        return true;
    }
    const SendOutcome sent = dov::kiv::zpb::detail::sendMessage(*socket, {topicIdFrame, zpbHeaderFrame, zpbDataEntityMsg});
    if (sent.error != 0) {
        LOG4CPLUS_ERROR(publisherLogger, (sent.frame == 0 ? "Sending first fragment (topicIdFrame) failed: code:"
                                                          : "Sending zpbHeaderFrame and zpbDataEntity failed: code:")
                                             << sent.error << " msg:" << sent.text);
    }
    if (direct && sent.sent()) {
        direct->sentThroughHub();
    }
    return sent.sent();
}

void slowJoinerDelay(const dov::kiv::Kiv::Properties& properties) {
    const long delayMs = dov::kiv::util::getLongProperty(properties, "zpb.ps.slowJoinerDelayMs", 0);
    if (delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}

} // namespace dov::kiv::zpb::detail::ps
