#pragma once

#include <kiv/zpb/detail/ps/ZpbSubscriberReceiver.hpp>

#include <dov/kiv/Kiv.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

class ZpbMessageReader;

// The receiving half of a zpb subscriber, whatever its sample type: which messages of the
// subscription socket belong to the subscriber's topic and type, taken off the socket together
// when it is readable and handed to the typed half in one call per batch. Only the runtime's
// thread receives.
class ZpbSubscriberReceiver {
public:
    using Deliver = ZpbDeliver;

    ZpbSubscriberReceiver(const std::string& uri, int32_t typeHash, const dov::kiv::Kiv::Properties& properties,
                          const ZpbSubscriberTexts& texts, const log4cplus::Logger& logger);
    ~ZpbSubscriberReceiver();

    ZpbSubscriberReceiver(const ZpbSubscriberReceiver&) = delete;
    ZpbSubscriberReceiver& operator=(const ZpbSubscriberReceiver&) = delete;

    std::string subscriberId() const;
    const std::string& topicName() const;
    unsigned int topicIdHash() const;
    const std::string& topicIdFrame() const;

    // The messages waiting on `socket` when it is readable, up to MAX_BATCH and BATCH_BYTES of
    // payload, are received together and handed to `deliver` in one call, so that what the
    // kind does per arrival (queue, deliver) is done once for all of them. While the subscriber
    // is not `open` (before its registration completed, after its close), one message is taken
    // off the socket and dropped, so that the runtime does not keep reporting it. False once a
    // read found nothing more.
    bool readData(zmq::socket_t* socket, bool open, Deliver deliver, void* subscriber);

    // Throws the refusal of a payload that the entity class does not parse, for refused().
    [[noreturn]] void undecodable() const;
    // A std::exception of decoding one arrival: logged as the reader logs a refused message,
    // the rest of the batch going on.
    void refused(const std::exception& e) const;

private:
    // Messages received per readable event at most: the runtime's thread serves other sockets too.
    static constexpr int MAX_BATCH = 64;
    // The payload bytes after which a batch ends. Every sample is parsed into an entity of its
    // own; those of a batch live until the batch is delivered, and once the application lets go
    // of them the allocator gives what lies free at the top of its heap back to the system when
    // that is more than its trim threshold (128 kB unless raised), so that the next batch's
    // samples would be parsed into fresh pages, which cost more than the parse. Large samples
    // go one at a time: the memory of one is free, and used again, when the next is parsed.
    static constexpr std::size_t BATCH_BYTES = 64 * 1024;

    const std::unique_ptr<const ZpbMessageReader> reader;
    log4cplus::Logger logger;
    std::vector<ZpbArrival> arrivals;
};

} // namespace dov::kiv::zpb::detail::ps
