#include "DataRepresentation.hpp"
#include "LoanBatches.hpp"
#include "ReadUnderWay.hpp"
#include "ReaderLife.hpp"

#include <kiv/dds/detail/ps/MrvSubscriberCore.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <dov/kiv/util/ClosableWaits.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <optional>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

struct MrvSubscriberCore::State {
    explicit State(const std::string& uri) : unreadable(logger, uri) {}

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    // The judge of the samples that could not be read; a latest sample that could not be read
    // leaves its instance out of the result.
    UnreadableDrops unreadable;
    std::shared_ptr<fdds::Subscriber> subscriber;
    // The reader and topic, guarded with the entity state between readLatest and close.
    ReaderLife life;
    // The fixed delay of readLatest, which the close ends at once for every read under way: a
    // read of a closed subscriber has nothing to wait for.
    util::ClosableWaits delays;
};

MrvSubscriberCore::MrvSubscriberCore(const std::string& uri, const QoSList& qos,
                                     const dov::kiv::Kiv::Properties& properties,
                                     const std::shared_ptr<DomainParticipant>& participant,
                                     fdds::TypeSupport typeSupport)
    : TopicEntity(uri, qos, properties, participant, std::move(typeSupport)), state(std::make_unique<State>(m_uri)) {
    state->life.topic = createTopic().first;
    state->subscriber = createSubscriber();
    std::optional<fdds::DataReaderQos> readerQos(std::in_place);
    readerQos->history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    readerQos->history().depth = 1;
    readerQos->endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    acceptBothRepresentations(*readerQos);
    state->life.reader =
        createReader(state->subscriber, state->life.topic, readerQos, state->logger,
                     "Failed to create data reader for Mrv dds subscriber. Uri:" + m_uri,
                     "Failed to delete datareader for Mrv dds subscriber. Uri:" + m_uri, []() noexcept {});
    m_state = INITIALIZED;
}

MrvSubscriberCore::~MrvSubscriberCore() {
    closeNow();
}

bool MrvSubscriberCore::endAtExit(std::chrono::steady_clock::time_point) noexcept {
    try {
        closeNow();
        return true;
    } catch (...) {
        return false;
    }
}

void MrvSubscriberCore::closeSubscriber() {
    if (!closeNow() && mayLog()) {
        LOG4CPLUS_DEBUG(state->logger, "MrvSubscriber already closed");
    }
}

void MrvSubscriberCore::readLatest(const std::chrono::milliseconds& timeout, fdds::LoanableCollection& data,
                                   FunctionRef<void(const void*)> visit) {
    const auto open = [this] { checkState(); };
    state->life.open(open);
    dov::kiv::util::checkTimeout(
        timeout, [this] { return "Negative timeout given to Mrv subscriber readMostRecent. Uri:" + m_uri; });
    state->delays.sleep(timeout);
    const ReadUnderWay reading(m_uri);
    // Closed while this read waited: refused as any read of a closed subscriber.
    const auto held = state->life.open(open);
    readEachInstance(*held, data, visit, state->unreadable, state->logger,
                     "Read failed for Mrv dds subscriber. Uri:" + m_uri,
                     "Reader failed to return loaned data back to the middle-layer for Mrv dds subscriber");
}

bool MrvSubscriberCore::closeNow() {
    const auto remains = state->life.close(m_state);
    if (!remains) {
        return false;
    }
    state->delays.close();
    return true;
}

} // namespace dov::kiv::dds::detail::ps
