// The subscription registry: which filters intersect, refusal across the three kinds, and
// the handles that end a subscription.

#include "KeyedSample.hpp"

#include <kiv/dds/detail/ps/DdsSubscription.hpp>
#include <kiv/dds/detail/ps/SubscriptionRegistry.hpp>
#include <kiv/ps/FilterIntersection.hpp>

#include <dov/kiv/testing/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::test::subscriptions {
namespace {

namespace kps = dov::kiv::ps;
namespace dps = dov::kiv::dds::detail::ps;
using kps::InstanceEvent;
using kps::InstanceState;
using Filter = kps::DataEventFilter<Keyed>;
using Registry = dps::SubscriptionRegistry<Keyed>;
using Kind = dps::SubscriptionKind;

// Frees with delete, so it fits samples made with plain new, as instance() makes them. Being an
// ordinary function, it can be handed to SamplePtr by address, next to the raw pointer.
void deleteOwned(KeyedSample* sample) {
    delete sample;
}

// Each call builds a new sample in a new entity, so two calls with the same id share no pointer.
// The "same instance" row of the table therefore passes only if instances are compared by what
// they hold and not by address.
std::shared_ptr<Keyed> instance(int32_t id) {
    return std::make_shared<KeyedEntity>(KeyedEntity::SamplePtr(new KeyedSample{id, 0}, &deleteOwned));
}

// A null instance, the state ANY and an empty event set each leave their part of the filter open.
// filterOf(nullptr, S::ANY, {}) thus meets every other filter used here.
Filter filterOf(std::shared_ptr<Keyed> instance, InstanceState state, std::set<InstanceEvent> events) {
    Filter filter;
    filter.setInstance(std::move(instance));
    filter.setInstanceState(state);
    filter.setInstanceEvents(std::move(events));
    return filter;
}

struct IntersectCase {
    const char* name;
    Filter a;
    Filter b;
    bool intersect;
};

class FiltersIntersect : public ::testing::TestWithParam<IntersectCase> {};

// Intersection has to be symmetric, so each pair is checked both ways round. The case name goes
// into the failure message because it contains spaces, which GoogleTest does not allow in a
// parameterized test's name.
TEST_P(FiltersIntersect, WhenInstancesStatesAndEventsAllOverlap) {
    const auto& c = GetParam();
    EXPECT_EQ(kps::detail::filtersIntersect(c.a, c.b), c.intersect) << c.name;
    EXPECT_EQ(kps::detail::filtersIntersect(c.b, c.a), c.intersect) << c.name << " (reversed)";
}

using E = InstanceEvent;
using S = InstanceState;
// Each pair expected not to intersect differs in one part alone, so a check that skipped that part
// would fail its row. In the last row the open instance meets instance 1 and the open events
// overlap, yet ALIVE against NOT_ALIVE still keeps the two apart.
INSTANTIATE_TEST_SUITE_P(
    Table, FiltersIntersect,
    ::testing::Values(
        IntersectCase{"match-all meets anything", filterOf(nullptr, S::ANY, {}), filterOf(nullptr, S::ALIVE, {E::UPDATE}), true},
        IntersectCase{"disjoint events", filterOf(nullptr, S::ANY, {E::NEW_INSTANCE}), filterOf(nullptr, S::ANY, {E::UPDATE}), false},
        IntersectCase{"one shared event", filterOf(nullptr, S::ANY, {E::NEW_INSTANCE, E::NOT_ALIVE}),
                      filterOf(nullptr, S::ANY, {E::NOT_ALIVE}), true},
        IntersectCase{"alive and disposed", filterOf(nullptr, S::ALIVE, {}), filterOf(nullptr, S::NOT_ALIVE, {}), false},
        IntersectCase{"any state meets disposed", filterOf(nullptr, S::ANY, {}), filterOf(nullptr, S::NOT_ALIVE, {}), true},
        IntersectCase{"same instance", filterOf(instance(1), S::ALIVE, {}), filterOf(instance(1), S::ALIVE, {}), true},
        IntersectCase{"other instances", filterOf(instance(1), S::ANY, {}), filterOf(instance(2), S::ANY, {}), false},
        IntersectCase{"instance meets every instance", filterOf(instance(1), S::ALIVE, {E::UPDATE}),
                      filterOf(nullptr, S::ANY, {E::UPDATE}), true},
        IntersectCase{"instance but other state", filterOf(instance(1), S::ALIVE, {}), filterOf(nullptr, S::NOT_ALIVE, {}), false}));

// What a callback receives; these callbacks never use it.
class StubSubscriber final : public kps::Subscriber<Keyed> {
public:
    std::shared_ptr<Keyed> createDataEntity() override { return nullptr; }
    void close() override {}
    std::vector<std::shared_ptr<Keyed>> read(std::size_t) override { return {}; }
    std::shared_ptr<Keyed> readInstance(const Keyed&) override { return nullptr; }
    bool readInstance(const Keyed&, Keyed&) override { return false; }
    std::shared_ptr<kps::LoanedDataEntity<Keyed>> loanedRead() override { return nullptr; }
    std::shared_ptr<kps::LoanedDataEntity<Keyed>> loanedReadInstance(const Keyed&) override { return nullptr; }
    std::size_t readDataEvents(const Filter&, std::vector<std::shared_ptr<kps::DataEvent<Keyed>>>&, std::size_t,
                               const std::chrono::milliseconds&) override {
        return 0;
    }
    std::unique_ptr<kps::Subscription> subscribe(const Filter&, Registry::Callback) override { return nullptr; }
    std::size_t poll(std::size_t, const std::chrono::milliseconds&) override { return 0; }
    std::unique_ptr<kps::Subscription> subscribeAsync(const Filter&, Registry::Callback) override { return nullptr; }
    std::unique_ptr<kps::Subscription> subscribeAsync(const Filter&, Registry::NotifierCallback) override {
        return nullptr;
    }
};

// Two callbacks are needed because the kinds differ in signature: Sync and Async callbacks receive
// the event, a notifier only the subscriber.
auto noEvent = [](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>&) {};
auto noNotice = [](kps::Subscriber<Keyed>&) {};

// Lets the paired tests treat the three kinds alike, though a notifier has its own method and
// callback type. The identifier is dropped, so a record added here stays for as long as its
// registry.
void add(Registry& registry, Kind kind, const Filter& filter) {
    if (kind == Kind::Notifier) {
        registry.addNotifier(filter, noNotice);
    } else {
        registry.add(kind, filter, noEvent);
    }
}

class RegistryAcrossKinds : public ::testing::TestWithParam<std::pair<Kind, Kind>> {};

TEST_P(RegistryAcrossKinds, RefusesAnIntersectingFilterWithItsErrorLine) {
    const auto [first, second] = GetParam();
    Registry registry;
    // This filter and the next overlap in ALIVE and in UPDATE, and neither names an instance, so
    // the second add must throw whichever kinds are paired.
    add(registry, first, filterOf(nullptr, S::ALIVE, {E::UPDATE}));
    // Capturing starts after the first add, so the error line checked below belongs to the
    // refusal.
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    try {
        add(registry, second, filterOf(nullptr, S::ANY, {E::UPDATE, E::NEW_INSTANCE}));
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Filter intersects with an already registered subscription");
    }
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Filter intersects with an already registered subscription"));
    // The refusal left no lock behind, and a disjoint filter is still accepted.
    EXPECT_NO_THROW(add(registry, second, filterOf(nullptr, S::NOT_ALIVE, {})));
}

// The first kind of a pair is registered and the second is refused, so Sync with Async and Async
// with Sync are separate cases.
INSTANTIATE_TEST_SUITE_P(Pairs, RegistryAcrossKinds,
                         ::testing::Values(std::pair{Kind::Sync, Kind::Async}, std::pair{Kind::Async, Kind::Sync},
                                           std::pair{Kind::Notifier, Kind::Sync}, std::pair{Kind::Sync, Kind::Notifier},
                                           std::pair{Kind::Async, Kind::Notifier},
                                           std::pair{Kind::Notifier, Kind::Notifier}));

TEST(Registry, AcceptsTheRefusedFilterOnceTheIntersectingSubscriptionIsClosed) {
    auto registry = std::make_shared<Registry>();
    auto owner = std::make_shared<int>(0);
    const std::string uuid = registry->add(Kind::Async, filterOf(nullptr, S::ANY, {}), noEvent);
    // The handle's class stands for the kind, so it has to match the Kind the identifier was
    // registered under. A plain int serves as the owner the handle keeps.
    dps::AsyncDdsSubscription<Keyed, int> handle(uuid, owner, registry);
    EXPECT_THROW(registry->add(Kind::Sync, filterOf(nullptr, S::ALIVE, {}), noEvent), std::runtime_error);
    handle.close();
    EXPECT_TRUE(registry->asyncRecords().empty());
    EXPECT_NO_THROW(registry->add(Kind::Sync, filterOf(nullptr, S::ALIVE, {}), noEvent));
    handle.close(); // a second close changes nothing
    EXPECT_EQ(registry->syncRecords().size(), 1u);
}

TEST(Registry, HandleRemovesOnlyItsOwnRecordAndKeepsTheSubscriberAlive) {
    auto registry = std::make_shared<Registry>();
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owner;
    const std::string a = registry->addNotifier(filterOf(nullptr, S::ALIVE, {}), noNotice);
    // The two states keep these filters disjoint; with ANY in either, this add would throw.
    const std::string b = registry->addNotifier(filterOf(nullptr, S::NOT_ALIVE, {}), noNotice);
    EXPECT_NE(a, b);
    {
        dps::AsyncDdsSubscriptionNotifier<Keyed, int> handle(a, owner, registry);
        // From here only the handle can keep the owner alive. Leaving the block without a close()
        // must both release it and remove record a.
        owner.reset();
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
    const auto left = registry->notifierRecords();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->uuid, b);
}

TEST(Registry, HandleOutlivingItsRegistryClosesQuietly) {
    auto registry = std::make_shared<Registry>();
    const std::string uuid = registry->add(Kind::Sync, filterOf(nullptr, S::ANY, {}), noEvent);
    dps::SyncDdsSubscription<Keyed, int> handle(uuid, std::make_shared<int>(0), registry);
    // Drops the test's reference before the close, so close() must cope with a registry that no
    // longer exists.
    registry.reset();
    EXPECT_NO_THROW(handle.close());
}

TEST(Registry, VisitsRecordsInTheOrderOfTheirIdentifiers) {
    Registry registry;
    registry.add(Kind::Async, filterOf(nullptr, S::ALIVE, {E::NEW_INSTANCE}), noEvent);
    registry.add(Kind::Async, filterOf(nullptr, S::NOT_ALIVE, {}), {}); // empty callbacks are accepted
    // Shares ALIVE with the first filter and is kept apart from it by the event, UPDATE against
    // NEW_INSTANCE. Naming instance 1 would not separate them, since the first filter is open to
    // every instance.
    registry.add(Kind::Async, filterOf(instance(1), S::ALIVE, {E::UPDATE}), noEvent);
    const auto records = registry.asyncRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_LT(records[0]->uuid, records[1]->uuid);
    EXPECT_LT(records[1]->uuid, records[2]->uuid);
}

TEST(Registry, KeepsItsOwnCopyOfFilterAndCallback) {
    Registry registry;
    Filter filter = filterOf(nullptr, S::ALIVE, {E::UPDATE});
    int called = 0;
    Registry::NotifierCallback callback = [&called](kps::Subscriber<Keyed>&) { ++called; };
    registry.addNotifier(filter, callback);
    // Both originals change after registration. A record that merely referred to them would now
    // show NOT_ALIVE and an empty callback.
    filter.setInstanceState(S::NOT_ALIVE);
    callback = nullptr;
    const auto records = registry.notifierRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->filter.instanceState, S::ALIVE);
    EXPECT_TRUE(static_cast<bool>(records[0]->callback));
}

TEST(Registry, ClosedRecordIsNotCalledAndCloseFromItsOwnCallbackReturns) {
    auto registry = std::make_shared<Registry>();
    // Declared ahead of the callback and captured by reference, because the identifier exists only
    // once addNotifier has returned. The callback reads it later, when the record is called.
    std::string uuid;
    int calls = 0;
    uuid = registry->addNotifier(filterOf(nullptr, S::ANY, {}), [&](kps::Subscriber<Keyed>&) {
        ++calls;
        // Removes the record while its own call is still running on this thread. A remove that
        // waited for running calls to finish would never return.
        registry->remove(Kind::Notifier, uuid);
    });
    // This list is taken before the removal, so the record can still be called after the registry
    // has let go of it.
    const auto records = registry->notifierRecords();
    ASSERT_EQ(records.size(), 1u);
    StubSubscriber subscriber;
    EXPECT_TRUE(records[0]->call(subscriber));
    // The first call ran the callback, which removed the record; this one must answer false and
    // leave calls at 1.
    EXPECT_FALSE(records[0]->call(subscriber));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(registry->notifierRecords().empty());
}

} // namespace
} // namespace vorn::test::subscriptions
