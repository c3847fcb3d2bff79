#include "DataRepresentation.hpp"
#include "LoanBatches.hpp"
#include "ReadUnderWay.hpp"
#include "ReaderLife.hpp"
#include "ReaderLoops.hpp"

#include <kiv/dds/detail/ps/DdsSubscriberCore.hpp>
#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <fastdds/dds/subscriber/Subscriber.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

namespace {

// Never destroyed: a read may still run while the exit handlers run.
const std::string& returnFailedText() {
    static const std::string& text = *new std::string("Reader failed to return loaned data back to the middle-layer.");
    return text;
}

// Takes up to `max` samples of one instance, in any state. An instance the reader does not
// know (none of its samples has arrived, or it has gone from the reader's history) has no
// sample to take: Fast DDS refuses its handle as a bad parameter, and the take answers no
// data, as for a known instance with nothing waiting.
fdds::ReturnCode_t takeInstance(fdds::DataReader& reader, fdds::LoanableCollection& data, fdds::SampleInfoSeq& infos,
                                int32_t max, const fdds::InstanceHandle_t& handle) {
    const auto rc = reader.take_instance(data, infos, max, handle, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                                         fdds::ANY_INSTANCE_STATE);
    return rc == fdds::RETCODE_BAD_PARAMETER ? fdds::RETCODE_NO_DATA : rc;
}

// How many samples a read that takes one at a time may step over because they could not be
// read: those that waited when it began (one at least), so that a writer of such samples
// cannot keep the read going.
uint64_t stepsOver(const fdds::DataReader& lender) {
    return std::max<uint64_t>(1, lender.get_unread_count());
}

// The reader's QoS: from the XML profile `profile` when the properties name a profile library
// (none when the profile cannot be read), else the subscriber's QoS in code, with the Deadline
// period when the QoS sets one. Either way it takes writers of both data representations.
// `refused` is set to the text of a refused making of the reader.
std::optional<fdds::DataReaderQos> readerQos(fdds::Subscriber& subscriber, const std::optional<std::string>& profile,
                                             const std::optional<fdds::Duration_t>& deadline, std::string& refused) {
    std::optional<fdds::DataReaderQos> qos;
    if (profile) {
        // The profile's QoS is read rather than created from, so that the representations,
        // which Fast DDS's XML cannot express, go on top of it.
        fdds::DataReaderQos fromProfile;
        if (subscriber.get_datareader_qos_from_profile(*profile, fromProfile) == fdds::RETCODE_OK) {
            qos = fromProfile;
        }
        refused = "Failed to create reader with profile:" + *profile;
    } else {
        qos.emplace();
        qos->history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        qos->history().depth = 1000;
        qos->endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        if (deadline) {
            qos->deadline().period = *deadline;
        }
        refused = "Failed to create reader";
    }
    if (qos) {
        acceptBothRepresentations(*qos);
    }
    return qos;
}

} // namespace

struct DdsSubscriberCore::Impl {
    Impl(const std::string& uri, int64_t latencyMs, int64_t deadlineMs)
        : age(std::make_shared<AgeFilter>(latencyMs, deadlineMs, logger, uri)),
          unreadable(std::make_shared<UnreadableDrops>(logger, uri)) {}

    // What poll and readDataEvents use of the subscriber, with the share of the reader the
    // caller took as every other operation takes it.
    SubscriberAccess access(ReaderLife::Reader reader, const std::string& uri) const {
        return SubscriberAccess{std::move(reader), age, uri, logger, waits, heldBack, unreadable};
    }

    // Lets the held-back samples go once the subscriber is closed.
    void dropHeld() const {
        if (heldBack) {
            heldBack->clear();
        }
    }

    bool noLoansOut() {
        const std::lock_guard<std::mutex> lock(loansMutex);
        return lent.empty();
    }

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    const std::shared_ptr<AgeFilter> age;
    const std::shared_ptr<WaitGate> waits = std::make_shared<WaitGate>();
    const std::shared_ptr<UnreadableDrops> unreadable;
    // The subscriber's own DDS Subscriber and the listener of its reader.
    std::shared_ptr<fdds::Subscriber> subscriber;
    std::shared_ptr<SubscriptionReaderListener> readerListener;
    // Set once the reader is made, from its QoS.
    std::shared_ptr<HeldBackQueue> heldBack;
    // The reader and topic, guarded with the entity state between the operations and close.
    ReaderLife life;
    // The loans of the reader that loaned entities hold, for the process's end.
    std::mutex loansMutex;
    std::set<const LoanedSamples*> lent;
};

// The subscriber's own DDS Subscriber and its DataReader: from the XML profiles when the
// properties name a profile library, else the reader's QoS in code. The reader's deleter keeps
// what the DataReader needs until it is deleted: its DDS Subscriber, its topic and its
// listener, which Fast DDS may still call until then. A reader left to Fast DDS (at the
// process's end, in a forked child) keeps its listener for good: Fast DDS may still be calling
// it, also while the end deletes the participant.
DdsSubscriberCore::DdsSubscriberCore(const std::string& uri, const QoSList& qos,
                                     const dov::kiv::Kiv::Properties& properties,
                                     const std::shared_ptr<DomainParticipant>& participant,
                                     fdds::TypeSupport typeSupport, MakeHeld makeHeld)
    : TopicEntity(uri, qos, properties, participant, std::move(typeSupport)),
      impl(std::make_unique<Impl>(m_uri, m_latency, m_deadline)) {
    auto& logger = impl->logger;
    impl->life.topic = createTopic().first;
    impl->subscriber = createSubscriber(
        logger, [](const std::string& profile) { return "Failed to create subscriber with profile:" + profile; },
        "Failed to create subscriber", "Failed to delete a DDS subscriber for dds subscriber");
    impl->readerListener = std::make_shared<SubscriptionReaderListener>();
    std::optional<std::string> profile;
    if (getQosLibraryName() != nullptr) {
        profile = getProfileNameByProfileType(ProfileType::DATA_READER, m_properties);
    }
    std::string refused;
    const auto readerQosMade = readerQos(*impl->subscriber, profile, qosDeadlinePeriod(), refused);
    impl->life.reader = createReader(
        impl->subscriber, impl->life.topic, readerQosMade, logger, refused,
        "Failed to delete a DDS data reader for dds subscriber",
        [listener = impl->readerListener]() mutable noexcept { util::ProcessEnd::keepForGood(std::move(listener)); });
    impl->heldBack = makeHeld(impl->life.reader->get_qos(), impl->waits, impl->logger, m_uri);
}

DdsSubscriberCore::~DdsSubscriberCore() = default;

void DdsSubscriberCore::opened() {
    m_state = INITIALIZED;
    LOG4CPLUS_TRACE(impl->logger, "Subscriber for " << m_uri << " created");
}

const DdsSubscriberCore::Reader& DdsSubscriberCore::dataReader() const {
    return impl->life.reader;
}

DdsSubscriberCore::Reader DdsSubscriberCore::openReader() {
    return impl->life.open([this] { checkState(); });
}

void DdsSubscriberCore::whileLocked(bool checked, FunctionRef<void()> use) {
    impl->life.whileLocked([&] {
        if (checked) {
            checkState();
        }
        use();
    });
}

const std::shared_ptr<HeldBackQueue>& DdsSubscriberCore::heldBack() const {
    return impl->heldBack;
}
const std::shared_ptr<UnreadableDrops>& DdsSubscriberCore::unreadable() const {
    return impl->unreadable;
}
const std::shared_ptr<AgeFilter>& DdsSubscriberCore::age() const {
    return impl->age;
}
const std::shared_ptr<SubscriptionReaderListener>& DdsSubscriberCore::listener() const {
    return impl->readerListener;
}

void DdsSubscriberCore::readSamples(std::size_t maxCount, fdds::LoanableCollection& data,
                                    FunctionRef<void(SampleBatch&)> copyOut) {
    const ReadUnderWay reading(m_uri);
    const auto held = openReader();
    auto early = impl->heldBack->take(maxCount);
    SampleBatch heldBatch(early, *impl->age);
    copyOut(heldBatch);
    if (maxCount != 0 && early.size() == maxCount) {
        return;
    }
    auto& reader = *held;
    const auto take = [&reader](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
        return reader.take(into, infos, max, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
    };
    const auto visit = [&](LoanedSamples& loaned) {
        SampleBatch batch(loaned, *impl->age);
        copyOut(batch);
        return true;
    };
    takeLoans(reader, maxCount == 0 ? 0 : maxCount - early.size(), data, take, visit, *impl->unreadable, impl->logger,
              "Reader take failed for dds subscriber. Uri:" + m_uri, returnFailedText());
}

void DdsSubscriberCore::readOfInstance(FunctionRef<fdds::InstanceHandle_t()> lookup, fdds::LoanableCollection& data,
                                       FunctionRef<void(SampleBatch&)> copyOut) {
    const ReadUnderWay reading(m_uri);
    const auto held = openReader();
    const auto handle = lookup();
    if (handle == fdds::HANDLE_NIL) {
        return;
    }
    if (auto early = impl->heldBack->takeInstance(handle)) {
        std::vector<HeldBackQueue::Held> one;
        one.push_back(std::move(*early));
        SampleBatch batch(one, *impl->age);
        copyOut(batch);
        return;
    }
    auto& reader = *held;
    const auto take = [&](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
        return takeInstance(reader, into, infos, max, handle);
    };
    const auto giveBack = [&reader](fdds::LoanableCollection& from, fdds::SampleInfoSeq& infos) {
        return reader.return_loan(from, infos);
    };
    const std::string takeFailed = "Reader take failed for dds subscriber's readInstance. Uri:" + m_uri;
    // One sample at a time, stepping over those that could not be read: the first that could
    // is shown.
    for (uint64_t steps = stepsOver(reader); steps > 0; --steps) {
        bool seen = false;
        const auto visitBatch = [&](LoanedSamples& loaned) {
            for (std::size_t i = 0; i < loaned.size(); ++i) {
                seen = seen || loaned.readable(i);
            }
            SampleBatch batch(loaned, *impl->age);
            copyOut(batch);
            return true;
        };
        const std::size_t taken =
            takeLoanBatches(data, LoanBatches{samplesPerCall(reader), 1, take, giveBack}, visitBatch, *impl->unreadable,
                            impl->logger, takeFailed, returnFailedText());
        if (seen || taken == 0) {
            break;
        }
    }
}

DdsSubscriberCore::Lent DdsSubscriberCore::lendOne(FunctionRef<LoanedSamples&(const Reader&)> lendTo, bool ofInstance,
                                                   FunctionRef<fdds::InstanceHandle_t()> lookup) {
    const ReadUnderWay reading(m_uri);
    const auto held = openReader();
    auto& loan = lendTo(held);
    auto& lender = *held;
    Lent lent;
    std::optional<fdds::InstanceHandle_t> instance;
    if (ofInstance) {
        instance = lookup();
        if (*instance == fdds::HANDLE_NIL) {
            return lent;
        }
    }
    std::optional<HeldBackQueue::Held> early;
    if (instance) {
        early = impl->heldBack->takeInstance(*instance);
    } else if (auto oldest = impl->heldBack->take(1); !oldest.empty()) {
        early = std::move(oldest.front());
    }
    if (early) {
        if (impl->age->keeps(early->info)) {
            lent.held = std::move(early);
        }
        return lent;
    }
    const std::string failure = instance ? "Reader take failed for dds subscriber's loanedReadInstance."
                                         : "Reader take failed for dds subscriber's loanedRead.";
    const auto takeOne = [&](fdds::LoanableCollection& data, fdds::SampleInfoSeq& infos) {
        return instance ? takeInstance(lender, data, infos, 1, *instance)
                        : lender.take(data, infos, 1, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                                      fdds::ANY_INSTANCE_STATE);
    };
    for (uint64_t steps = stepsOver(lender); steps > 0; --steps) {
        const auto rc = loan.take(takeOne, *impl->unreadable);
        {
            const std::lock_guard<std::mutex> lock(impl->loansMutex);
            impl->lent.insert(&loan);
        }
        if (rc == fdds::RETCODE_NO_DATA) {
            return lent;
        }
        if (rc != fdds::RETCODE_OK) {
            failRead(impl->logger, failure + " Uri:" + m_uri + " code:" + std::to_string(rc));
        }
        for (std::size_t i = 0; i < loan.size(); ++i) {
            if (!loan.readable(i)) {
                continue;
            }
            if (impl->age->keeps(loan.info(i))) {
                lent.index = i;
            }
            return lent;
        }
        returnLent(loan, lender);
        if (DdsEnd::leaveFastDds()) {
            break;
        }
    }
    return lent;
}

void DdsSubscriberCore::returnLent(LoanedSamples& loan, fdds::DataReader& lender) {
    const std::lock_guard<std::mutex> lock(impl->loansMutex);
    const auto found = impl->lent.find(&loan);
    if (found == impl->lent.end()) {
        return;
    }
    if (!DdsEnd::leaveFastDds()) {
        const auto rc = loan.giveBack(lender);
        if (rc != fdds::RETCODE_OK) {
            failRead(impl->logger,
                     "Failed to return loan back to middle-layer. Uri:" + m_uri + " code:" + std::to_string(rc));
        }
    }
    impl->lent.erase(found);
}

std::size_t DdsSubscriberCore::readEvents(fdds::LoanableCollection& data, FunctionRef<std::size_t(SampleBatch&)> append,
                                          std::size_t limit, const std::chrono::milliseconds& timeout) {
    return readDataEventsOf(impl->access(openReader(), m_uri), data, append, limit, timeout);
}

std::size_t DdsSubscriberCore::pollSamples(fdds::LoanableCollection& data, FunctionRef<bool()> open,
                                           FunctionRef<void(SampleBatch&)> serve, std::size_t maxCount,
                                           const std::chrono::milliseconds& timeout) {
    return pollReader(impl->access(openReader(), m_uri), data, open, serve, maxCount, timeout);
}

bool DdsSubscriberCore::closeNow(const Dispatches& dispatches) {
    if (leftToTheParent()) {
        return m_state.exchange(CLOSED) != CLOSED;
    }
    auto remains = impl->life.close(m_state, [&] { dispatches.take(); });
    if (!remains) {
        impl->waits->close();
        impl->readerListener->stop();
        return false;
    }
    impl->waits->close();
    dispatches.end();
    remains.reset();
    impl->dropHeld();
    return true;
}

void DdsSubscriberCore::closeAgain() const {
    if (mayLog()) {
        LOG4CPLUS_DEBUG(impl->logger, "Subscriber already closed");
    }
}

bool DdsSubscriberCore::endBy(std::chrono::steady_clock::time_point deadline, const Dispatches& dispatches) noexcept {
    bool clean = true;
    try {
        auto remains = impl->life.close(m_state, [&] { dispatches.take(); });
        clean = impl->waits->closeBy(deadline);
        dispatches.end();
        clean = impl->noLoansOut() && clean;
        remains.reset();
        impl->dropHeld();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(impl->logger,
                        "Failed to end the subscriber at the process's end. Uri:" << m_uri << " " << e.what());
        clean = false;
    }
    return clean;
}

} // namespace dov::kiv::dds::detail::ps
