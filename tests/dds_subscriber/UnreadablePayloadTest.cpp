// Payloads that the type support cannot read never reach the application. A hostile peer is a
// plain Fast DDS writer of the test's own, whose type support writes the bytes the test chose
// under the name of a topic type of the binding; between two good samples it sends one bad
// payload, and every read path of the subscriber and of the most-recent-value subscriber must
// hand out the two good samples, in order, and nothing else, with the drop logged. The reads
// that take one sample a call go on past bad payloads to the next good sample.

#include <ddsimpl/ddskeyed/SensorReading.hpp>
#include <ddsimpl/vornif/ApplyParamsArgs.hpp>

#include <FastDdsWriter.hpp>
#include <Patience.hpp>

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;
namespace kps = dov::kiv::ps;
using Args = vornif::ApplyParamsArgs;
using ArgsImpl = generated::ddsimpl::vornif::ApplyParamsArgs;
using Bytes = std::vector<uint8_t>;

// A type support that writes, under the name of a topic type of the binding, the bytes it is
// given as a sample, encapsulation header included. Of a keyed type, it writes each sample
// under the instance handle last given to useKey.
class RawPayloadType : public fdds::TopicDataType {
public:
    RawPayloadType(const std::string& name, bool keyed) {
        set_name(name);
        max_serialized_type_size = 4096;
        is_compute_key_provided = keyed;
    }

    void useKey(const rtps::InstanceHandle_t& handle) { key = handle; }

    bool serialize(const void* const data, rtps::SerializedPayload_t& payload, fdds::DataRepresentationId_t) override {
        const auto& bytes = *static_cast<const Bytes*>(data);
        if (bytes.size() > payload.max_size) {
            return false;
        }
        std::memcpy(payload.data, bytes.data(), bytes.size());
        payload.length = static_cast<uint32_t>(bytes.size());
        payload.encapsulation = bytes.size() > 1 ? bytes[1] : 0;
        return true;
    }

    bool deserialize(rtps::SerializedPayload_t&, void*) override { return false; }
    uint32_t calculate_serialized_size(const void* const data, fdds::DataRepresentationId_t) override {
        return static_cast<uint32_t>(static_cast<const Bytes*>(data)->size());
    }
    void* create_data() override { return new Bytes(); }
    void delete_data(void* data) override { delete static_cast<Bytes*>(data); }
    bool compute_key(rtps::SerializedPayload_t&, rtps::InstanceHandle_t& handle, bool) override {
        handle = key;
        return is_compute_key_provided;
    }
    bool compute_key(const void* const, rtps::InstanceHandle_t& handle, bool) override {
        handle = key;
        return is_compute_key_provided;
    }

private:
    rtps::InstanceHandle_t key;
};

// The payload the binding's own type support makes of a sample with `target`.
Bytes goodPayload(const std::string& target,
                  fdds::DataRepresentationId_t representation = fdds::XCDR_DATA_REPRESENTATION) {
    ArgsImpl::DdsPubSubType support;
    ArgsImpl sample;
    sample.setTarget(target);
    sample.setReset(true);
    const void* data = &sample.getDdsSample();
    rtps::SerializedPayload_t payload(support.calculate_serialized_size(data, representation));
    if (!support.serialize(data, payload, representation)) {
        throw std::runtime_error("the sample was not serialized");
    }
    return Bytes(payload.data, payload.data + payload.length);
}

// A little-endian XCDR1 payload with a string of the given octets (its length counted from
// them) and the boolean after it.
Bytes plainPayload(const std::string& octets) {
    Bytes bytes{0x00, 0x01, 0x00, 0x00};
    const auto length = static_cast<uint32_t>(octets.size());
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), octets.begin(), octets.end());
    bytes.push_back(0x01);
    return bytes;
}

struct BadPayload {
    const char* name;
    std::function<Bytes()> bytes;
    fdds::DataRepresentationId_t representation;
};

const std::vector<BadPayload>& badPayloads() {
    static const std::vector<BadPayload> cases{
        {"Truncated",
         [] {
             Bytes bytes = goodPayload("a target that does not fit");
             bytes.resize(12);
             return bytes;
         },
         fdds::XCDR_DATA_REPRESENTATION},
        // The members of a sample laid out as a parameter list, which no writer of these
        // types sends, under a header that says so.
        {"ParameterListEncapsulation",
         [] {
             Bytes bytes = goodPayload("anywhere", fdds::XCDR2_DATA_REPRESENTATION);
             bytes[1] = 0x0b;
             return bytes;
         },
         fdds::XCDR2_DATA_REPRESENTATION},
        {"ShortDheader",
         [] {
             Bytes bytes = goodPayload("delimited", fdds::XCDR2_DATA_REPRESENTATION);
             const Bytes one{0x01, 0x00, 0x00, 0x00};
             std::copy(one.begin(), one.end(), bytes.begin() + 4);
             return bytes;
         },
         fdds::XCDR2_DATA_REPRESENTATION},
        {"StringWithoutNul", [] { return plainPayload("abc"); }, fdds::XCDR_DATA_REPRESENTATION},
        {"StringWithNulInside", [] { return plainPayload(std::string("ab\0c\0", 5)); }, fdds::XCDR_DATA_REPRESENTATION},
    };
    return cases;
}

// A writer of raw payloads on a participant of its own, in the subscriber's domain, under the
// name of ApplyParamsArgs or of another topic type.
class RawWriter {
public:
    RawWriter(uint32_t domain, const std::string& topicName, fdds::DataRepresentationId_t representation,
              const std::string& typeName = ArgsImpl::DdsPubSubType().get_name(), bool keyed = false)
        : rawType(new RawPayloadType(typeName, keyed))
        , writer(domain, topicName, fdds::TypeSupport(rawType), qosOf(representation)) {}

    void write(const Bytes& bytes) { ASSERT_EQ(writer.write(bytes), fdds::RETCODE_OK); }

    void write(const Bytes& bytes, const rtps::InstanceHandle_t& key) {
        rawType->useKey(key);
        write(bytes);
    }

    bool matched(int32_t readers) const { return writer.matched(readers); }

private:
    static fdds::DataWriterQos qosOf(fdds::DataRepresentationId_t representation) {
        fdds::DataWriterQos qos = vorn_test::reliableWriterQos();
        qos.representation().m_value = {representation};
        return qos;
    }

    // Owned by the type support that the writer's participant keeps.
    RawPayloadType* rawType;
    vorn_test::FastDdsWriter<Bytes> writer;
};

enum class Path { Read, LoanedRead, Poll, ReadDataEvents, Async, Notifier, MostRecent };

const char* nameOf(Path path) {
    switch (path) {
    case Path::Read:
        return "Read";
    case Path::LoanedRead:
        return "LoanedRead";
    case Path::Poll:
        return "Poll";
    case Path::ReadDataEvents:
        return "ReadDataEvents";
    case Path::Async:
        return "AsynchronousCallback";
    case Path::Notifier:
        return "NotifierAndRead";
    case Path::MostRecent:
        return "MostRecentValue";
    }
    return "?";
}

struct Cell {
    Path path;
    std::size_t bad;
};

// The targets one read path hands out, gathered while the test writes.
class Gathered {
public:
    void add(const std::string& target) {
        const std::lock_guard<std::mutex> lock(mutex);
        targets.push_back(target);
    }

    std::vector<std::string> now() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return targets;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> targets;
};

// The bad payloads travel as a peer's would, through the network and the reader's CDR code.
class FromAPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        eprosima::fastdds::LibrarySettings settings;
        settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
        fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
    }
};

class UnreadablePayload : public FromAPeer, public ::testing::WithParamInterface<Cell> {};

TEST_P(UnreadablePayload, NeverReachesTheApplication) {
    const Cell cell = GetParam();
    const BadPayload& bad = badPayloads()[cell.bad];
    dov::kiv::testing::TestDomain domain;
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    dov::kiv::QemFactory factory;
    const std::string uri = domain.uri("unreadable");
    std::unique_ptr<kps::Subscriber<Args>> subscriber;
    std::unique_ptr<kps::MrvSubscriber<Args>> mrv;
    if (cell.path == Path::MostRecent) {
        mrv = factory.getMrvSubscriber<Args>(uri, {}, {});
    } else {
        subscriber = factory.getSubscriber<Args>(uri, {}, {});
    }
    RawWriter raw(domain.id(), "unreadable", bad.representation);
    ASSERT_TRUE(raw.matched(1));

    Gathered gathered;
    std::unique_ptr<kps::Subscription> subscription;
    const auto onEvent = [&](kps::Subscriber<Args>&, const kps::DataEvent<Args>& event) {
        gathered.add(event.getData()->getTarget());
    };
    switch (cell.path) {
    case Path::Poll:
        subscription = subscriber->subscribe(kps::DataEventFilter<Args>(), onEvent);
        break;
    case Path::Async:
        subscription = subscriber->subscribeAsync(kps::DataEventFilter<Args>(), onEvent);
        break;
    case Path::Notifier:
        subscription = subscriber->subscribeAsync(kps::DataEventFilter<Args>(), [&](kps::Subscriber<Args>& from) {
            for (const auto& read : from.read(0)) {
                gathered.add(read->getTarget());
            }
        });
        break;
    default:
        break;
    }
    // Takes what the path hands out now.
    const auto gather = [&] {
        switch (cell.path) {
        case Path::Read:
            for (const auto& read : subscriber->read(0)) {
                gathered.add(read->getTarget());
            }
            break;
        case Path::LoanedRead:
            while (auto loan = subscriber->loanedRead()) {
                gathered.add(loan->getData().getTarget());
                loan->close();
            }
            break;
        case Path::Poll:
            subscriber->poll(0, 10ms);
            break;
        case Path::ReadDataEvents: {
            std::vector<std::shared_ptr<kps::DataEvent<Args>>> events;
            subscriber->readDataEvents(kps::DataEventFilter<Args>(), events, 0, 10ms);
            for (const auto& event : events) {
                gathered.add(event->getData()->getTarget());
            }
            break;
        }
        case Path::MostRecent:
            for (const auto& latest : mrv->readMostRecent(0ms)) {
                const auto values = gathered.now();
                if (values.empty() || values.back() != latest->getTarget()) {
                    gathered.add(latest->getTarget());
                }
            }
            break;
        case Path::Async:
        case Path::Notifier:
            std::this_thread::sleep_for(10ms);
            break;
        }
    };
    const auto gatheredUntil = [&](const std::string& target) {
        return vorn_test::eventually([&] {
            gather();
            const auto values = gathered.now();
            return std::find(values.begin(), values.end(), target) != values.end();
        });
    };

    // A writer's samples reach a reader only once the reader has matched it too: a first
    // sample is written until it is read, and its copies are left out of what is compared.
    const Bytes first = goodPayload("first");
    ASSERT_TRUE(vorn_test::eventually([&] {
        raw.write(first);
        gather();
        const auto values = gathered.now();
        return std::find(values.begin(), values.end(), "first") != values.end();
    }));
    raw.write(goodPayload("before"));
    EXPECT_TRUE(gatheredUntil("before"));
    raw.write(bad.bytes());
    EXPECT_TRUE(vorn_test::eventually([&] {
        gather();
        return log.contains(log4cplus::WARN_LOG_LEVEL, "Dropped a sample that could not be read");
    })) << "no drop was logged";
    raw.write(goodPayload("after"));
    EXPECT_TRUE(gatheredUntil("after"));
    gather();
    auto values = gathered.now();
    values.erase(std::remove(values.begin(), values.end(), "first"), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"before", "after"}));
}

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (const auto path : {Path::Read, Path::LoanedRead, Path::Poll, Path::ReadDataEvents, Path::Async, Path::Notifier,
                            Path::MostRecent}) {
        for (std::size_t bad = 0; bad < badPayloads().size(); ++bad) {
            cells.push_back(Cell{path, bad});
        }
    }
    return cells;
}

INSTANTIATE_TEST_SUITE_P(EveryReadPath, UnreadablePayload, ::testing::ValuesIn(allCells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(badPayloads()[info.param.bad].name) + "Through" +
                                    nameOf(info.param.path);
                         });

using Reading = ::ddskeyed::SensorReading;
using ReadingImpl = generated::ddsimpl::ddskeyed::SensorReading;

// A reading of sensor 1 as the binding's own type support writes it, and its instance handle.
Bytes readingPayload(double value) {
    ReadingImpl::DdsPubSubType support;
    ReadingImpl sample;
    sample.setSensor(1);
    sample.setValue(value);
    sample.setLabel("reading");
    const void* data = &sample.getDdsSample();
    rtps::SerializedPayload_t payload(support.calculate_serialized_size(data, fdds::XCDR_DATA_REPRESENTATION));
    if (!support.serialize(data, payload, fdds::XCDR_DATA_REPRESENTATION)) {
        throw std::runtime_error("the reading was not serialized");
    }
    return Bytes(payload.data, payload.data + payload.length);
}

rtps::InstanceHandle_t sensorOne() {
    ReadingImpl::DdsPubSubType support;
    ReadingImpl sample;
    sample.setSensor(1);
    rtps::InstanceHandle_t handle;
    support.compute_key(&sample.getDdsSample(), handle, false);
    return handle;
}

// A read that takes one sample a call, of sensor 1 where it names an instance; the value it
// read, or nothing.
struct OneSampleRead {
    const char* name;
    std::function<std::optional<double>(kps::Subscriber<Reading>&)> read;
};

void PrintTo(const OneSampleRead& path, std::ostream* out) {
    *out << path.name;
}

std::shared_ptr<Reading> sensorKey() {
    auto key = std::make_shared<ReadingImpl>();
    key->setSensor(1);
    return key;
}

std::optional<double> valueOf(const std::shared_ptr<kps::LoanedDataEntity<Reading>>& loan) {
    if (!loan) {
        return std::nullopt;
    }
    const double value = loan->getData().getValue();
    loan->close();
    return value;
}

class SteppingOver : public FromAPeer, public ::testing::WithParamInterface<OneSampleRead> {};

// Bad payloads between and after good ones: each call hands out the next good sample, past the
// bad ones, and a call that finds only bad ones hands out none; the drops are logged.
TEST_P(SteppingOver, AReadOfOneSampleGoesOnToTheNextReadableOne) {
    dov::kiv::testing::TestDomain domain;
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    const auto subscriber = std::make_shared<dov::kiv::dds::detail::ps::DdsSubscriber<Reading, ReadingImpl>>(
        domain.uri("stepping"), std::vector<std::shared_ptr<kps::qos::QoS>>{}, dov::kiv::Kiv::Properties{},
        domain.participant());
    RawWriter raw(domain.id(), "stepping", fdds::XCDR_DATA_REPRESENTATION, ReadingImpl::DdsPubSubType().get_name(),
                  true);
    ASSERT_TRUE(raw.matched(1));
    const auto& reader = *subscriber->dataReader();
    // A writer's samples reach a reader only once the reader has matched it too.
    ASSERT_TRUE(vorn_test::eventually([&] {
        fdds::SubscriptionMatchedStatus status;
        reader.get_subscription_matched_status(status);
        return status.current_count > 0;
    }));

    // The label without its terminating NUL.
    Bytes bad = readingPayload(99);
    bad.back() = 'x';
    const std::vector<Bytes> written{readingPayload(1), bad, bad, readingPayload(2), bad};
    for (const auto& payload : written) {
        raw.write(payload, sensorOne());
    }
    ASSERT_TRUE(vorn_test::eventually([&] { return reader.get_unread_count() >= written.size(); }));
    const auto& path = GetParam();
    EXPECT_EQ(path.read(*subscriber), std::optional<double>(1));
    EXPECT_EQ(path.read(*subscriber), std::optional<double>(2));
    EXPECT_EQ(path.read(*subscriber), std::nullopt);
    EXPECT_EQ(reader.get_unread_count(), 0u) << "a bad payload was left behind";
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "Dropped a sample that could not be read"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryReadOfOneSample, SteppingOver,
    ::testing::Values(
        OneSampleRead{"LoanedRead", [](kps::Subscriber<Reading>& s) { return valueOf(s.loanedRead()); }},
        OneSampleRead{"LoanedReadInstance",
                      [](kps::Subscriber<Reading>& s) { return valueOf(s.loanedReadInstance(*sensorKey())); }},
        OneSampleRead{"ReadInstance",
                      [](kps::Subscriber<Reading>& s) -> std::optional<double> {
                          const auto read = s.readInstance(*sensorKey());
                          return read ? std::optional<double>(read->getValue()) : std::nullopt;
                      }},
        OneSampleRead{"ReadInstanceIntoAnEntity",
                      [](kps::Subscriber<Reading>& s) -> std::optional<double> {
                          ReadingImpl into;
                          return s.readInstance(*sensorKey(), into) ? std::optional<double>(into.getValue())
                                                                    : std::nullopt;
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::test::dds
