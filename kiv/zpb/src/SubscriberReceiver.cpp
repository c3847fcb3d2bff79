/*
 * Takes messages off a subscriber's socket in bounded batches and hands each batch to the
 * subscriber's delivery function. A readable event leads to readData(), which fills `arrivals`
 * until a limit is reached or the socket is empty, delivers once, and reports whether more may be
 * waiting. While the subscriber is not open, a call drops a message instead. The batch lives in a
 * member that is reused without a lock, so calls of readData() on one receiver must not overlap.
 */
#include "SubscriberReceiver.hpp"

#include "ZpbMessageReader.hpp"

#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace dov::kiv::zpb::detail::ps {

ZpbSubscriberReceiver::ZpbSubscriberReceiver(const std::string& uri, int32_t typeHash,
                                             const dov::kiv::Kiv::Properties& properties,
                                             const ZpbSubscriberTexts& texts, const log4cplus::Logger& logger)
    : reader(std::make_unique<const ZpbMessageReader>(uri, typeHash, properties, texts.socketName, logger)),
      logger(logger) {
    // clear() keeps this capacity, so later batches reuse the same storage.
    arrivals.reserve(MAX_BATCH);
}

ZpbSubscriberReceiver::~ZpbSubscriberReceiver() = default;

std::string ZpbSubscriberReceiver::subscriberId() const { return reader->subscriberId(); }

const std::string& ZpbSubscriberReceiver::topicName() const { return reader->topicName; }

unsigned int ZpbSubscriberReceiver::topicIdHash() const { return reader->topicIdHash; }

const std::string& ZpbSubscriberReceiver::topicIdFrame() const { return reader->topicIdFrame; }

// When `open` is true the socket must not be null: it is tested only on the other path.
bool ZpbSubscriberReceiver::readData(zmq::socket_t* socket, bool open, Deliver deliver, void* subscriber) {
    if (!open) {
        if (socket == nullptr || !reader->drop(*socket)) {
            return false;
        }
        if (ZpbEntityEnd::mayLog()) {
            reader->log(log4cplus::WARN_LOG_LEVEL, "read while not open", [] {
                return std::string("Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            });
        }
        return true;
    }
    arrivals.clear();
    int taken = 0;
    std::size_t bytes = 0;
    // Both limits are tested before a message is received, so the byte limit is a soft one: a
    // batch one byte short of BATCH_BYTES still takes another whole message.
    while (taken < MAX_BATCH && bytes < BATCH_BYTES &&
           reader->receive(*socket, [this, &bytes](MessageReader& message) {
               zmq::message_t& payload = message.payload();
               // Counted before the payload is moved away, which would leave its size at zero, and
               // before the check, so a payload that fails it still uses up the batch's allowance.
               bytes += payload.size();
               reader->checkPayload(payload);
               arrivals.push_back({std::move(payload), message.header().source_timestamp()});
           })) {
        ++taken;
    }
    if (!arrivals.empty()) {
        // The deliveries run the application's callbacks: none once the process's end has
        // begun, when what was received is dropped.
        const ZpbEntityEnd::ApplicationRun delivering;
        if (delivering.started()) {
            try {
                deliver(subscriber, arrivals);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
            }
        }
        // Frees the payloads now rather than at the next readable event, also after a failed or
        // skipped delivery.
        arrivals.clear();
    }
    // Whether more may wait: a batch that ended by finding nothing has emptied the socket.
    return taken == MAX_BATCH || bytes >= BATCH_BYTES;
}

void ZpbSubscriberReceiver::undecodable() const { reader->undecodable(); }

void ZpbSubscriberReceiver::refused(const std::exception& e) const { reader->unreadable(e); }

} // namespace dov::kiv::zpb::detail::ps
