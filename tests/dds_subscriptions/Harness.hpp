/*
 * Writes and disposes samples through one object and receives them through another, both on one
 * participant of a test domain. Topic owns the Fast DDS entities and makes readers, while
 * TestSubscriber keeps its reader, registry and time limits together in one access value. Reads,
 * polls and new subscriptions work on a copy of that value taken under a mutex, so a reader in use
 * stays alive while another thread closes the subscriber. After close, taking such a copy throws.
 * A Topic must outlive its readers, because they are deleted through its Subscriber.
 */
#pragma once

// A subscriber of the keyed test type built from the subscription, dispatch, data-event and
// poll templates, with a writer of its own on the same participant: what a DDS subscriber
// does with those templates, without the rest of the binding.

#include "KeyedSample.hpp"

#include <kiv/dds/detail/ps/DataEventReads.hpp>
#include <kiv/dds/detail/ps/DdsSubscription.hpp>
#include <kiv/dds/detail/ps/Poll.hpp>
#include <kiv/dds/detail/ps/SubscriptionDispatch.hpp>

#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::subscriptions {

namespace fdds = eprosima::fastdds::dds;
namespace kps = dov::kiv::ps;
namespace dps = dov::kiv::dds::detail::ps;

using Filter = kps::DataEventFilter<Keyed>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<Keyed>>>;

// Leaves the filter's instance unset, and by default passes an empty event set.
inline Filter filterOf(kps::InstanceState state, std::set<kps::InstanceEvent> events = {}) {
    Filter filter;
    filter.setInstanceState(state);
    filter.setInstanceEvents(std::move(events));
    return filter;
}

// One topic of the test's own domain with a writer, and what the subscriber needs of it.
class Topic {
public:
    // The participant comes from the domain, which is declared first and therefore already
    // constructed here.
    explicit Topic(const std::string& name) : participant(domain.participant()) {
        fdds::TypeSupport type(new KeyedSampleType);
        // Registration has to come before create_topic, which looks the type up by TYPE_NAME.
        type.register_type(participant.get());
        topic = participant->create_topic(name, KeyedSampleType::TYPE_NAME, fdds::TOPIC_QOS_DEFAULT);
        publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        // KEEP_ALL keeps a newer sample of an id from replacing an older one, so tests can count
        // on every value they wrote.
        qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        writer = publisher->create_datawriter(topic, qos);
        if (topic == nullptr || writer == nullptr) {
            throw std::runtime_error("test topic not made");
        }
    }

    // Fast DDS refuses to delete an entity that still contains or uses others, so the writer goes
    // before its publisher and the topic goes last. Readers from makeReader must already be gone,
    // or the subscriber cannot be deleted.
    ~Topic() {
        publisher->delete_datawriter(writer);
        participant->delete_publisher(publisher);
        participant->delete_subscriber(subscriber);
        participant->delete_topic(topic);
    }

    std::shared_ptr<fdds::DataReader> makeReader() {
        fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        auto* made = subscriber->create_datareader(topic, qos);
        if (made == nullptr) {
            throw std::runtime_error("test reader not made");
        }
        auto* owner = subscriber;
        // The reader must be deleted by the subscriber that created it, not with delete. This runs
        // when the last copy of the pointer goes, which may be in a read that outlasts close.
        return std::shared_ptr<fdds::DataReader>(made, [owner](fdds::DataReader* reader) {
            owner->delete_datareader(reader);
        });
    }

    // Waits until the writer has met `readers` readers.
    void matched(int readers) {
        fdds::PublicationMatchedStatus status;
        // Up to 500 rounds of 10 ms, about 5 seconds, before the wait gives up.
        for (int i = 0; i < 500; ++i) {
            writer->get_publication_matched_status(status);
            // current_count covers only readers matched now, so one that has been deleted no
            // longer counts.
            if (status.current_count >= readers) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("reader not matched");
    }

    void write(int32_t id, int32_t value) {
        KeyedSample sample{id, value};
        if (writer->write(&sample) != 0) {
            throw std::runtime_error("write failed");
        }
    }

    void dispose(int32_t id) {
        KeyedSample sample{id, 0};
        // With HANDLE_NIL the writer finds the instance from the sample's key, so only the id
        // matters and the value 0 is a filler.
        if (writer->dispose(&sample, fdds::HANDLE_NIL) != 0) {
            throw std::runtime_error("dispose failed");
        }
    }

    // Declared before the participant so that it is destroyed after the participant pointer is
    // released.
    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant;
    fdds::Topic* topic = nullptr;
    fdds::Publisher* publisher = nullptr;
    fdds::Subscriber* subscriber = nullptr;
    fdds::DataWriter* writer = nullptr;
};

class TestSubscriber final : public kps::Subscriber<Keyed>, public std::enable_shared_from_this<TestSubscriber> {
public:
    // The only way to get an instance, as the constructor is private: shared_from_this in the
    // subscribe methods needs a shared_ptr owner. The access is completed before the listener is
    // built from it, and the listener is attached last, so no callback meets a half-built
    // subscriber.
    static std::shared_ptr<TestSubscriber> make(Topic& topic, int32_t latencyMs = 0, int32_t deadlineMs = 0) {
        auto made = std::shared_ptr<TestSubscriber>(new TestSubscriber(topic, latencyMs, deadlineMs));
        // A plain pointer, since an owning one would make the subscriber keep itself alive.
        made->access.subscriber = made.get();
        made->listener = std::make_unique<dps::SubscriptionReaderListener<Keyed, KeyedEntity>>(made->access);
        made->access.reader->set_listener(made->listener.get(), fdds::StatusMask::data_available());
        topic.matched(1);
        return made;
    }

    ~TestSubscriber() override { close(); }

    std::shared_ptr<Keyed> createDataEntity() override { return nullptr; }

    // Can be called repeatedly: the first call moves the reader out and leaves null, so later
    // ones, including the destructor's, return early.
    void close() override {
        std::shared_ptr<fdds::DataReader> reader;
        {
            // Held only while the reader is taken out. The steps below run unlocked, so a callback
            // that calls back into this subscriber can get through current() and receive its
            // exception instead of blocking.
            const std::lock_guard<std::mutex> lock(accessMutex);
            reader = std::move(access.reader);
        }
        if (!reader) {
            return;
        }
        // New callbacks are cut off first, then the listener is stopped, and only then is the
        // registry it serves shut down.
        reader->set_listener(nullptr);
        listener->stop();
        access.registry->shutdown();
    }

    // Takes every sample of any state, as the binding's reads do.
    std::vector<std::shared_ptr<Keyed>> read(std::size_t) override {
        std::vector<std::shared_ptr<Keyed>> taken;
        // This copy keeps the reader alive through the loop even if close runs meanwhile.
        const auto reader = current().reader;
        for (;;) {
            dps::LoanedBatch<KeyedSample> batch(reader, access.logger, "return failed");
            // Any nonzero result ends the loop, an error as well as an empty reader, and what was
            // gathered so far is returned.
            if (batch.take(-1, 3, 3, 7) != 0) {
                return taken;
            }
            for (int32_t i = 0; i < batch.length(); ++i) {
                // A dispose arrives as a sample without data. It is taken but not returned: two
                // writes and a dispose give two entities.
                if (batch.info(i).valid_data) {
                    taken.push_back(dps::copyOf<KeyedEntity>(batch.sample(i)));
                }
            }
        }
    }
    // Instance reads and loans are stubs that report nothing, whatever the reader holds.
    std::shared_ptr<Keyed> readInstance(const Keyed&) override { return nullptr; }
    bool readInstance(const Keyed&, Keyed&) override { return false; }
    std::shared_ptr<kps::LoanedDataEntity<Keyed>> loanedRead() override { return nullptr; }
    std::shared_ptr<kps::LoanedDataEntity<Keyed>> loanedReadInstance(const Keyed&) override { return nullptr; }

    std::size_t readDataEvents(const Filter& filter, Events& events, std::size_t maxCount,
                               const std::chrono::milliseconds& timeout) override {
        // current() releases the mutex before the wait starts, so a long timeout does not hold up
        // close.
        return dps::readDataEvents<Keyed, KeyedEntity>(current(), filter, events, maxCount, timeout);
    }

    std::unique_ptr<kps::Subscription> subscribe(
        const Filter& filter, std::function<void(kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>&)> callback) override {
        // Throws on a closed subscriber before anything is registered. The uuid ties the returned
        // handle to its registry entry.
        auto uuid = current().registry->add(dps::SubscriptionKind::Sync, filter, callback);
        return std::make_unique<dps::SyncDdsSubscription<Keyed, TestSubscriber>>(uuid, shared_from_this(),
                                                                                  access.registry);
    }

    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return dps::poll<Keyed, KeyedEntity>(current(), maxCount, timeout);
    }

    std::unique_ptr<kps::Subscription> subscribeAsync(
        const Filter& filter, std::function<void(kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>&)> callback) override {
        auto uuid = current().registry->add(dps::SubscriptionKind::Async, filter, callback);
        return std::make_unique<dps::AsyncDdsSubscription<Keyed, TestSubscriber>>(uuid, shared_from_this(),
                                                                                   access.registry);
    }

    std::unique_ptr<kps::Subscription> subscribeAsync(const Filter& filter,
                                                      std::function<void(kps::Subscriber<Keyed>&)> callback) override {
        // This callback gets no event, only the subscriber, hence the separate kind of
        // registration.
        auto uuid = current().registry->addNotifier(filter, callback);
        return std::make_unique<dps::AsyncDdsSubscriptionNotifier<Keyed, TestSubscriber>>(uuid, shared_from_this(),
                                                                                           access.registry);
    }

    const std::shared_ptr<dps::SubscriptionRegistry<Keyed>>& registry() const { return access.registry; }

    // Waits until the reader holds `count` samples not read yet.
    void unread(uint64_t count) {
        const auto reader = current().reader;
        // Asking for the count does not mark samples as read, so the wait leaves them for the
        // test.
        for (int i = 0; i < 500 && reader->get_unread_count() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Tells a time-out from an arrival, and still accepts samples that came during the last
        // sleep.
        if (reader->get_unread_count() < count) {
            throw std::runtime_error("samples did not arrive");
        }
    }

private:
    TestSubscriber(Topic& topic, int32_t latencyMs, int32_t deadlineMs) {
        access.reader = topic.makeReader();
        access.registry = std::make_shared<dps::SubscriptionRegistry<Keyed>>();
        access.latencyMs = latencyMs;
        access.deadlineMs = deadlineMs;
        access.uri = topic.domain.uri("keyed");
        access.logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    }

    // Every path that needs the reader comes through here, so the closed check lives in one place.
    // The copy shares ownership of the reader.
    dps::SubscriberAccess<Keyed> current() const {
        const std::lock_guard<std::mutex> lock(accessMutex);
        if (!access.reader) {
            throw dov::kiv::IllegalStateException("Entity closed Uri: " + access.uri);
        }
        return access;
    }

    // Guards access.reader, which close empties; mutable because current() is const.
    mutable std::mutex accessMutex;
    dps::SubscriberAccess<Keyed> access;
    std::unique_ptr<dps::SubscriptionReaderListener<Keyed, KeyedEntity>> listener;
};

} // namespace vorn::test::subscriptions
