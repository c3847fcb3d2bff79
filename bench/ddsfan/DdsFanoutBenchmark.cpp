// Asynchronous callbacks of many DDS subscribers in one process, each against plain Fast DDS
// listeners doing the same work in the same run, in alternating rounds (the median round):
//   - fan-out: n subscribers of one topic (QemFactory, subscribeAsync with a DataEvent
//     callback) against n plain DataReaderListeners that take each sample in
//     on_data_available; one plain writer on the readers' participant, so that Fast DDS hands
//     samples over without a transport (and calls the plain listeners inside its write).
//     Latency: from a write to the receipt by all n; throughput: deliveries (n per sample)
//     a second, in bursts of 200 samples;
//   - breadth: t topics with one subscriber and its callback each against t plain listeners:
//     the set-up time of the readers, the threads of the process, its processor time while
//     idle and at one sample a second on every topic, and the p99 of write to callback there.
//
//   bench_dds_fanout [--messages N] [--pings M] [--rounds R] [--topics T] [--seconds S]

#include <vornif/StartGuidingArgs.hpp>

#include "Vornif_DdsPubSubTypes.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <SubscriberReaderQos.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;
using Args = vornif::StartGuidingArgs;
using Sample = generated::dds_::vornif::StartGuidingArgs;

// messages and pings size the two phases of one fan-out round, and seconds sets how long a breadth
// round writes. rounds applies to both parts and is the number of values each median is taken
// from.
struct Options {
    std::size_t messages = 20000;
    std::size_t pings = 1000;
    int rounds = 3;
    std::size_t topics = 500;
    int seconds = 5;
};

// Bounds the samples in flight: the next burst starts only when the last one has arrived
// everywhere or has been given up on.
constexpr std::size_t BURST = 200;

// Adds up the processor time of all threads of the process, so the difference between two readings
// can exceed the wall time between them.
std::chrono::nanoseconds processCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Counts the threads of the whole process, those of Fast DDS and of the bench itself included,
// from Linux's procfs.
std::size_t threadsOfTheProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // The key is 8 characters long and stoul skips the white space after it, so
            // "Threads:", a tab and "12" gives 12.
            return std::stoul(line.substr(8));
        }
    }
    // Reached when the file can't be opened or has no such line; 0 can't be a real count, as the
    // calling thread is one.
    return 0;
}

// Takes its own copy because it sorts, so the caller's order stays as it was. p runs from 0 to 1.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // The index is cut down to a whole number, with no interpolation: for 1000 values and p 0.99
    // it is 0.99 * 999 = 989.01, so element 989. As a median, 3 values give the middle one and 4
    // give the lower of the middle two.
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Every receipt of a round, from whichever thread: the count, and when the last came.
struct Arrivals {
    std::atomic<std::size_t> count{0};
    std::atomic<Clock::rep> last{0};

    void arrived() {
        // The time goes in before the count. The release below pairs with the acquire in reach(),
        // so a waiter that sees this receipt counted also sees its time, or one stored after it.
        last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_release);
    }

    // Waits until `target` receipts; false after half a second without one.
    bool reach(std::size_t target) const {
        // Spins without sleeping, so that the waiting thread's wake-up adds nothing to the
        // figures; the price is a busy core for as long as it waits.
        auto seen = count.load(std::memory_order_acquire);
        auto since = Clock::now();
        while (seen < target) {
            const auto now = count.load(std::memory_order_acquire);
            if (now != seen) {
                // Any progress restarts the half second. A slow but steady stream of receipts
                // therefore never times out, however long it takes in total.
                seen = now;
                since = Clock::now();
            } else if (Clock::now() - since > std::chrono::milliseconds(500)) {
                return false;
            }
        }
        return true;
    }

    // Meaningful only after a receipt: until then it is the clock's epoch.
    Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(last.load())); }
};

// The plain side of both comparisons. It hands each valid sample to a callable, so that the
// fan-out can count receipts and the breadth can time them with the same class. Each reader here
// gets a listener of its own, which must outlive the reader.
class TakingListener : public fdds::DataReaderListener {
public:
    explicit TakingListener(std::function<void()> arrived) : arrived(std::move(arrived)) {}

    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        // Takes until the reader is empty, as one call may stand for several samples. A sample
        // left behind would wait for the next call and show up as late or lost.
        while (reader->take_next_sample(&sample, &info) == fdds::RETCODE_OK) {
            // Fast DDS also delivers entries that carry only a change of instance state and no
            // data; they are not receipts.
            if (info.valid_data) {
                arrived();
            }
        }
    }

private:
    std::function<void()> arrived;
    // Kept as a member so that it is built once and not again for each call.
    Sample sample;
};

// Polls until the writer has exactly `count` matched readers, for up to 20 seconds. The test is
// for equality, so 0 waits for the readers of a round to be gone, and n fails while readers of an
// earlier round are still matched.
bool matched(fdds::DataWriter& writer, int32_t count) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    do {
        fdds::PublicationMatchedStatus status;
        writer.get_publication_matched_status(status);
        if (status.current_count == count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Clock::now() < end);
    return false;
}

struct FanFigures {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    // In measureFan a ping adds at most 1, while a burst adds the number of deliveries that did
    // not come.
    long lost = 0;
};

// Pings and bursts through `writer` to `readers` receivers reporting to `arrivals`.
FanFigures measureFan(fdds::DataWriter& writer, Arrivals& arrivals, std::size_t readers, const Options& options) {
    FanFigures figures;
    const Sample sample;
    std::vector<double> latencies;
    // Running target for the receipts. It goes up by `readers` for each sample written: with 64
    // readers, one ping raises it by 64 and one burst by 200 * 64 = 12800.
    std::size_t expected = arrivals.count.load();
    for (std::size_t i = 0; i < options.pings; ++i) {
        // The clock is read before the write, as plain listeners may already run inside it.
        const auto start = Clock::now();
        writer.write(&sample);
        expected += readers;
        if (!arrivals.reach(expected)) {
            // One for the ping, however many readers missed it. The target then falls back to what
            // did arrive, or the following pings would wait for the missing receipts too, and no
            // latency is recorded.
            ++figures.lost;
            expected = arrivals.count.load();
            continue;
        }
        // Measured to the slowest reader's receipt, not to the moment this thread notices it.
        latencies.push_back(std::chrono::duration<double, std::micro>(arrivals.lastArrival() - start).count());
    }
    figures.p50us = percentile(latencies, 0.5);
    figures.p99us = percentile(latencies, 0.99);
    const std::size_t before = arrivals.count.load();
    const auto start = Clock::now();
    // Whole bursts only, so the count is rounded up: 250 messages are sent as 400, the default
    // 20000 as 100 bursts.
    for (std::size_t sent = 0; sent < options.messages; sent += BURST) {
        for (std::size_t i = 0; i < BURST; ++i) {
            writer.write(&sample);
        }
        expected += BURST * readers;
        if (!arrivals.reach(expected)) {
            // Counts the missing deliveries before the target is reset; the other order would
            // always give 0.
            figures.lost += static_cast<long>(expected - arrivals.count.load());
            expected = arrivals.count.load();
        }
    }
    // Divides what arrived, not what was sent. The time ends at the last receipt, so a half second
    // spent waiting in vain after the final burst is left out; one after an earlier burst counts.
    figures.perSecond = static_cast<double>(arrivals.count.load() - before) /
                        std::chrono::duration<double>(arrivals.lastArrival() - start).count();
    return figures;
}

// One round of the callback path: n subscribers on one topic, each with its own subscription. The
// writer must have no readers matched on entry, or the count of n is never met.
FanFigures subscribersRound(dov::kiv::QemFactory& factory, const std::string& uri, fdds::DataWriter& writer,
                            std::size_t n, const Options& options) {
    // Declared before the subscriptions whose callbacks refer to it, so that it is destroyed after
    // them.
    Arrivals arrivals;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Args>>> subscribers;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> subscriptions;
    for (std::size_t i = 0; i < n; ++i) {
        subscribers.push_back(factory.getSubscriber<Args>(uri, {}, {}));
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Args>{},
            [&arrivals](dov::kiv::ps::Subscriber<Args>&, const dov::kiv::ps::DataEvent<Args>&) { arrivals.arrived(); }));
    }
    // The targets in measureFan assume n receipts a sample. With fewer readers each ping would run
    // into its timeout, so the program ends here instead.
    if (!matched(writer, static_cast<int32_t>(n))) {
        std::fprintf(stderr, "subscribers did not match\n");
        std::exit(1);
    }
    const auto figures = measureFan(writer, arrivals, n, options);
    // Subscriptions are closed before the subscribers they came from, and both before `arrivals`
    // goes out of scope.
    for (auto& subscription : subscriptions) {
        subscription->close();
    }
    for (auto& subscriber : subscribers) {
        subscriber->close();
    }
    return figures;
}

// The same round with plain readers, all under one DDS subscriber. It creates and removes its
// readers itself and leaves the participant, topic and writer to the caller.
FanFigures plainRound(fdds::DomainParticipant& participant, fdds::Topic& topic, fdds::DataWriter& writer,
                      std::size_t n, const Options& options) {
    Arrivals arrivals;
    auto* ddsSubscriber = participant.create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    // Held by pointer, so the addresses given to the readers stay valid while the vector grows.
    std::vector<std::unique_ptr<TakingListener>> listeners;
    std::vector<fdds::DataReader*> readers;
    for (std::size_t i = 0; i < n; ++i) {
        listeners.push_back(std::make_unique<TakingListener>([&arrivals] { arrivals.arrived(); }));
        readers.push_back(ddsSubscriber->create_datareader(&topic, bench::subscriberQos(), listeners.back().get(),
                                                           fdds::StatusMask::data_available()));
    }
    if (!matched(writer, static_cast<int32_t>(n))) {
        std::fprintf(stderr, "plain readers did not match\n");
        std::exit(1);
    }
    const auto figures = measureFan(writer, arrivals, n, options);
    // The readers go first: they still hold pointers to the listeners, and DDS refuses to delete a
    // subscriber that has readers.
    for (auto* reader : readers) {
        ddsSubscriber->delete_datareader(reader);
    }
    participant.delete_subscriber(ddsSubscriber);
    return figures;
}

// Compares both paths for one n, on a topic named after n, so that different fan-outs do not meet
// on one topic.
void fanOut(dov::kiv::testing::TestDomain& domain, const Options& options, std::size_t n) {
    const std::string topicName = "fan_" + std::to_string(n);
    const std::string uri = domain.uri(topicName);
    dov::kiv::QemFactory factory;
    // Stays open until the topic is held below: the callable given to acquireTopic returns null,
    // so it can't supply a topic itself. It is closed before the rounds because its reader would
    // upset the exact match counts.
    auto keeper = factory.getSubscriber<Args>(uri, {}, {});
    auto participant = domain.participant();
    const auto topic = dov::kiv::dds::detail::ps::acquireTopic(participant, topicName, [] { return nullptr; }).first;
    keeper->close();
    keeper.reset();
    fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
    writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    auto* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    auto* writer = publisher->create_datawriter(topic.get(), writerQos);
    std::vector<FanFigures> ours;
    std::vector<FanFigures> plain;
    // Both paths run in each round, so a slow change in the machine's load touches both and not
    // just the one that ran later.
    for (int round = 0; round < options.rounds; ++round) {
        ours.push_back(subscribersRound(factory, uri, *writer, n, options));
        // Lets the readers just closed disappear from the writer before the next path waits for
        // exactly n.
        matched(*writer, 0);
        plain.push_back(plainRound(*participant, *topic, *writer, n, options));
        matched(*writer, 0);
    }
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
    // Takes the median of each field by itself, so the p50 and the rate printed together may come
    // from different rounds.
    const auto pick = [](const std::vector<FanFigures>& all, double FanFigures::*field) {
        std::vector<double> values;
        for (const auto& f : all) {
            values.push_back(f.*field);
        }
        return median(values);
    };
    // A sum over all rounds of both paths, not a median, so that a loss in a single round still
    // shows.
    long lost = 0;
    for (const auto& f : ours) {
        lost += f.lost;
    }
    for (const auto& f : plain) {
        lost += f.lost;
    }
    const double p50 = pick(ours, &FanFigures::p50us), p99 = pick(ours, &FanFigures::p99us),
                 rate = pick(ours, &FanFigures::perSecond);
    const double pp50 = pick(plain, &FanFigures::p50us), pp99 = pick(plain, &FanFigures::p99us),
                 prate = pick(plain, &FanFigures::perSecond);
    // The ratios are callbacks over plain: 12 us against 10 us prints 1.20x. Below 1 favours the
    // callbacks for the latencies, above 1 for the throughput.
    std::printf("fan-out %3zu  callbacks p50 %8.1f us p99 %8.1f us %10.0f deliveries/s | plain p50 %8.1f us p99 %8.1f "
                "us %10.0f deliveries/s | ratio p50 %5.2fx p99 %5.2fx throughput %5.2fx  lost %ld\n",
                n, p50, p99, rate, pp50, pp99, prate, p50 / pp50, p99 / pp99, rate / prate, lost);
    std::fflush(stdout);
}

struct BreadthFigures {
    double setupMs = 0;
    // A double, though it is a count, so that the pick in breadth() can reach it through the same
    // kind of member pointer as the others.
    double threads = 0;
    double idleCpuPercent = 0;
    double loadCpuPercent = 0;
    double p99us = 0;
};

// The breadth's topics and their writers, kept for both kinds of round.
struct Topics {
    std::vector<std::shared_ptr<fdds::Topic>> topics;
    // Index i is the same topic here and in `topics`. The publisher owns the writers; breadth()
    // deletes them before it.
    std::vector<fdds::DataWriter*> writers;
    fdds::Publisher* publisher = nullptr;
};

// What a breadth round does once its readers exist: idle, then one sample a second per topic.
void breadthLoad(Topics& topics, std::vector<std::atomic<Clock::rep>>& written,
                 std::vector<double>& latencies, std::mutex& latenciesMutex, BreadthFigures& figures,
                 const Options& options) {
    const Sample sample;
    const auto idleStart = Clock::now();
    const auto idleCpu = processCpuTime();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Percent of one core, summed over threads: 0.1 s of processor time in 2 s is 5 %, and several
    // busy threads can pass 100 %.
    figures.idleCpuPercent = 100.0 * std::chrono::duration<double>(processCpuTime() - idleCpu).count() /
                             std::chrono::duration<double>(Clock::now() - idleStart).count();
    const std::size_t t = topics.writers.size();
    // Spreads the writes evenly over the second: 500 topics give a gap of 2 ms. There must be at
    // least one topic; main skips the breadth for 0.
    const auto gap = std::chrono::nanoseconds(1000000000LL / static_cast<long long>(t));
    const auto loadStart = Clock::now();
    const auto loadCpu = processCpuTime();
    for (int s = 0; s < options.seconds; ++s) {
        for (std::size_t i = 0; i < t; ++i) {
            // Due times count from loadStart, so a late wake-up does not push back the later
            // writes. With a gap of 2 ms, topic 3 in second 1 is due at 1.006 s.
            std::this_thread::sleep_until(loadStart + std::chrono::seconds(s) + gap * static_cast<long long>(i));
            // Stored before the write, as the callback reads it and may run before write()
            // returns. There is one slot per topic, which the next second's write replaces.
            written[i].store(Clock::now().time_since_epoch().count());
            topics.writers[i]->write(&sample);
        }
    }
    // Waits out the last second, so that the load is measured over whole seconds and not just up
    // to the last write.
    std::this_thread::sleep_until(loadStart + std::chrono::seconds(options.seconds));
    figures.loadCpuPercent = 100.0 * std::chrono::duration<double>(processCpuTime() - loadCpu).count() /
                             std::chrono::duration<double>(Clock::now() - loadStart).count();
    // Time for the last callbacks to come in; the processor time has been read already, so this
    // pause doesn't dilute it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Callbacks run on other threads and may still add a value, so the copy for the percentile is
    // taken under their lock.
    const std::lock_guard<std::mutex> lock(latenciesMutex);
    figures.p99us = percentile(latencies, 0.99);
}

// One breadth round of the callback path. What the callbacks refer to is declared before the
// subscribers and so outlives them.
BreadthFigures breadthSubscribers(dov::kiv::QemFactory& factory, dov::kiv::testing::TestDomain& domain,
                                  Topics& topics, const Options& options) {
    BreadthFigures figures;
    const std::size_t t = topics.writers.size();
    // Sized once for all topics: atomics can't be moved, so this vector could not grow later.
    std::vector<std::atomic<Clock::rep>> written(t);
    std::vector<double> latencies;
    std::mutex latenciesMutex;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Args>>> subscribers;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscription>> subscriptions;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < t; ++i) {
        subscribers.push_back(factory.getSubscriber<Args>(domain.uri("breadth_" + std::to_string(i)), {}, {}));
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Args>{},
            [&, i](dov::kiv::ps::Subscriber<Args>&, const dov::kiv::ps::DataEvent<Args>&) {
                // Worked out before the lock is taken, so waiting for the mutex is not part of
                // this sample's latency.
                const double us = std::chrono::duration<double, std::micro>(
                                      Clock::now() - Clock::time_point(Clock::duration(written[i].load())))
                                      .count();
                const std::lock_guard<std::mutex> lock(latenciesMutex);
                latencies.push_back(us);
            }));
    }
    // Covers the creation calls only; the matching that follows is not part of it.
    figures.setupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto* writer : topics.writers) {
        matched(*writer, 1);
    }
    // Read while all readers of the round exist and before any load.
    figures.threads = static_cast<double>(threadsOfTheProcess());
    breadthLoad(topics, written, latencies, latenciesMutex, figures, options);
    for (auto& subscription : subscriptions) {
        subscription->close();
    }
    for (auto& subscriber : subscribers) {
        subscriber->close();
    }
    // The next round waits for exactly one reader per writer, which this round's readers must not
    // satisfy.
    for (auto* writer : topics.writers) {
        matched(*writer, 0);
    }
    return figures;
}

// The plain counterpart, with the same steps and the same points of measurement as
// breadthSubscribers, so a change to one must be made in the other for the ratios to hold.
BreadthFigures breadthPlain(fdds::DomainParticipant& participant, Topics& topics, const Options& options) {
    BreadthFigures figures;
    const std::size_t t = topics.writers.size();
    std::vector<std::atomic<Clock::rep>> written(t);
    std::vector<double> latencies;
    std::mutex latenciesMutex;
    std::vector<std::unique_ptr<TakingListener>> listeners;
    std::vector<fdds::Subscriber*> ddsSubscribers;
    std::vector<fdds::DataReader*> readers;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < t; ++i) {
        listeners.push_back(std::make_unique<TakingListener>([&, i] {
            const double us = std::chrono::duration<double, std::micro>(
                                  Clock::now() - Clock::time_point(Clock::duration(written[i].load())))
                                  .count();
            const std::lock_guard<std::mutex> lock(latenciesMutex);
            latencies.push_back(us);
        }));
        // As the subscribers: a DDS subscriber and a reader each.
        ddsSubscribers.push_back(participant.create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT));
        readers.push_back(ddsSubscribers.back()->create_datareader(topics.topics[i].get(), bench::subscriberQos(),
                                                                   listeners.back().get(),
                                                                   fdds::StatusMask::data_available()));
    }
    figures.setupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto* writer : topics.writers) {
        matched(*writer, 1);
    }
    figures.threads = static_cast<double>(threadsOfTheProcess());
    breadthLoad(topics, written, latencies, latenciesMutex, figures, options);
    // Each reader goes before its subscriber, and all of them before the listeners, which last
    // until the function returns.
    for (std::size_t i = 0; i < t; ++i) {
        ddsSubscribers[i]->delete_datareader(readers[i]);
        participant.delete_subscriber(ddsSubscribers[i]);
    }
    for (auto* writer : topics.writers) {
        matched(*writer, 0);
    }
    return figures;
}

// Sets up topics and writers once, so that their cost stays out of the set-up times, then
// alternates the two kinds of round on them.
void breadth(dov::kiv::testing::TestDomain& domain, const Options& options) {
    dov::kiv::QemFactory factory;
    auto participant = domain.participant();
    Topics topics;
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Args>>> keepers;
    topics.publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
    writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    for (std::size_t i = 0; i < options.topics; ++i) {
        const std::string name = "breadth_" + std::to_string(i);
        // As in fanOut, an open subscriber is there while the topic is acquired; all of them are
        // closed before the first round, where each writer expects one reader.
        keepers.push_back(factory.getSubscriber<Args>(domain.uri(name), {}, {}));
        topics.topics.push_back(
            dov::kiv::dds::detail::ps::acquireTopic(participant, name, [] { return nullptr; }).first);
        topics.writers.push_back(topics.publisher->create_datawriter(topics.topics.back().get(), writerQos));
    }
    for (auto& keeper : keepers) {
        keeper->close();
    }
    keepers.clear();
    std::vector<BreadthFigures> ours;
    std::vector<BreadthFigures> plain;
    for (int round = 0; round < options.rounds; ++round) {
        ours.push_back(breadthSubscribers(factory, domain, topics, options));
        plain.push_back(breadthPlain(*participant, topics, options));
    }
    for (auto* writer : topics.writers) {
        topics.publisher->delete_datawriter(writer);
    }
    participant->delete_publisher(topics.publisher);
    const auto pick = [](const std::vector<BreadthFigures>& all, double BreadthFigures::*field) {
        std::vector<double> values;
        for (const auto& f : all) {
            values.push_back(f.*field);
        }
        return median(values);
    };
    const auto print = [&](const char* label, const std::vector<BreadthFigures>& all) {
        std::printf("breadth %zu topics %-10s set-up %8.1f ms  threads %5.0f  idle cpu %6.2f %%  cpu at 1/s per topic "
                    "%6.2f %%  p99 %8.1f us\n",
                    options.topics, label, pick(all, &BreadthFigures::setupMs), pick(all, &BreadthFigures::threads),
                    pick(all, &BreadthFigures::idleCpuPercent), pick(all, &BreadthFigures::loadCpuPercent),
                    pick(all, &BreadthFigures::p99us));
    };
    print("callbacks", ours);
    print("plain", plain);
    // Callbacks over plain again, and for all four figures lower is better for the callbacks.
    std::printf("breadth ratio  set-up %5.2fx  idle cpu %5.2fx  cpu at 1/s %5.2fx  p99 %5.2fx\n",
                pick(ours, &BreadthFigures::setupMs) / pick(plain, &BreadthFigures::setupMs),
                pick(ours, &BreadthFigures::idleCpuPercent) / pick(plain, &BreadthFigures::idleCpuPercent),
                pick(ours, &BreadthFigures::loadCpuPercent) / pick(plain, &BreadthFigures::loadCpuPercent),
                pick(ours, &BreadthFigures::p99us) / pick(plain, &BreadthFigures::p99us));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    Options options;
    std::vector<std::size_t> fans = {1, 4, 16, 64};
    bool doBreadth = true;
    // Reads flag and value in pairs; a last flag without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // Text that isn't a number becomes 0, which for --topics and --fan switches that part off.
        const auto value = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--messages") {
            options.messages = value;
        } else if (flag == "--pings") {
            options.pings = value;
        } else if (flag == "--rounds") {
            options.rounds = static_cast<int>(value);
        } else if (flag == "--topics") {
            options.topics = value;
            doBreadth = value > 0;
        } else if (flag == "--seconds") {
            options.seconds = static_cast<int>(value);
        } else if (flag == "--fan") {
            // Replaces the whole list with one size; 0 leaves the list empty, so only the breadth
            // runs.
            fans = value > 0 ? std::vector<std::size_t>{value} : std::vector<std::size_t>{};
        } else {
            std::fprintf(stderr,
                         "usage: %s [--messages N] [--pings M] [--rounds R] [--topics T] [--seconds S] [--fan n]\n",
                         argv[0]);
            return 2;
        }
    }
    bench::printLoad("before");
    // One domain for all parts, which therefore keep apart by their topic names, "fan_" and
    // "breadth_" with a number.
    dov::kiv::testing::TestDomain domain;
    for (const auto n : fans) {
        fanOut(domain, options, n);
    }
    if (doBreadth) {
        breadth(domain, options);
    }
    bench::printLoad("after");
    return 0;
}
