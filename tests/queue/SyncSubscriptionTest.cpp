/*
 * Checks which subscriptions an engine accepts side by side and how long a subscription lasts. Two
 * filters clash if one event could match both, and the engine then refuses the newcomer with
 * "filter intersection". The returned handle is the registration: closing or destroying it frees
 * the filter, so tests keep it in a variable for as long as the filter must count. A filter
 * holding a foreign entity is refused with another exception and leaves nothing registered.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace queue_test {
namespace {

using TrackCallback = std::function<void(Subscriber<Track>&, const DataEvent<Track>&)>;
using ReadingCallback = std::function<void(Subscriber<Reading>&, const DataEvent<Reading>&)>;
using ReadingNotifier = std::function<void(Subscriber<Reading>&)>;

// Describes a filter in plain values so that the case table stays readable; make turns it into a
// real one.
struct FilterShape {
    std::optional<int> instance; // id of a Track instance, none for any instance
    InstanceState state;
    Events events;

    DataEventFilter<Track> make() const {
        DataEventFilter<Track> filter;
        if (instance) {
            filter.setInstance(std::make_shared<TrackImpl>(*instance, 0));
        }
        filter.setInstanceState(state);
        // An empty set is passed on as it is and stands for any event, as the case
        // EmptySetMatchesAnyEvent relies on.
        filter.setInstanceEvents(events);
        return filter;
    }
};

struct IntersectionCase {
    std::string name;
    FilterShape existing;
    FilterShape added;
    bool refused;
};

void PrintTo(const IntersectionCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterIntersectionTest : public ::testing::TestWithParam<IntersectionCase> {};

// Synchronous and asynchronous subscriptions alike, each refused with a plain runtime_error.
TEST_P(FilterIntersectionTest, RefusesASubscriptionThatCouldShareAnEvent) {
    const auto& param = GetParam();
    auto engine = std::make_shared<TrackEngine>(QosList{});
    // The handle must be kept, since dropping it would end the subscription and leave nothing to
    // clash with.
    auto first = engine->subscribe(param.existing.make(), TrackCallback());
    // An accepted subscription is dropped at the end of its call, so the asynchronous one is gone
    // before the synchronous one is tried.
    const std::function<std::unique_ptr<dov::kiv::ps::Subscription>()> subscriptions[] = {
        [&] { return engine->subscribeAsync(param.added.make(), TrackCallback()); },
        [&] { return engine->subscribe(param.added.make(), TrackCallback()); },
    };
    for (const auto& subscribe : subscriptions) {
        if (param.refused) {
            try {
                subscribe();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // The handler would also catch derived exceptions. Comparing the dynamic type
                // makes the test fail for any subclass of runtime_error.
                EXPECT_EQ(typeid(e), typeid(std::runtime_error));
                EXPECT_STREQ(e.what(), "filter intersection");
            }
        } else {
            EXPECT_NO_THROW(subscribe());
        }
    }
}

// Filters clash only if instance, state and events all overlap; one disjoint part keeps them
// apart. In AnyInstanceButDisjointEvents the instance and state overlap, but New and Update do
// not, so both are accepted. An unset instance, the state Any and an empty event set each overlap
// with everything of their kind.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FilterIntersectionTest,
    ::testing::Values(
        IntersectionCase{"EqualFilters", {{}, Alive, {New}}, {{}, Alive, {New}}, true},
        IntersectionCase{"DisjointEventSets", {{}, Alive, {New}}, {{}, Alive, {Update, Gone}}, false},
        IntersectionCase{"SharedEvent", {{}, Alive, {New, Update}}, {{}, Alive, {Update, Gone}}, true},
        IntersectionCase{"EmptySetMatchesAnyEvent", {{}, Alive, {Gone}}, {{}, Alive, {}}, true},
        IntersectionCase{"ExistingEmptySet", {{}, Alive, {}}, {{}, Alive, {Gone}}, true},
        IntersectionCase{"DifferentStates", {{}, Alive, {}}, {{}, NotAlive, {}}, false},
        IntersectionCase{"AnyStateOverlapsAState", {{}, NotAlive, {Gone}}, {{}, Any, {Gone}}, true},
        IntersectionCase{"DifferentInstances", {1, Any, {}}, {2, Any, {}}, false},
        IntersectionCase{"SameInstance", {1, Any, {}}, {1, Any, {New}}, true},
        IntersectionCase{"InstanceAndAnyInstance", {1, Any, {}}, {{}, Alive, {Update}}, true},
        IntersectionCase{"AnyInstanceButDisjointEvents", {1, Any, {New}}, {{}, Any, {Update}}, false}),
    [](const auto& info) { return info.param.name; });

TEST(SyncSubscription, ThirdFilterSharingAnEventWithEitherIsRefused) {
    auto engine = std::make_shared<TrackEngine>(QosList{});
    auto first = engine->subscribe(FilterShape{{}, Alive, {New}}.make(), TrackCallback());
    auto second = engine->subscribe(FilterShape{{}, Alive, {Update}}.make(), TrackCallback());
    // Update is already held by the second subscription, so the whole filter is refused although
    // Gone is free. Gone alone, tried next, is accepted.
    EXPECT_THROW(engine->subscribe(FilterShape{{}, Alive, {Update, Gone}}.make(), TrackCallback()), std::runtime_error);
    EXPECT_NO_THROW(engine->subscribe(FilterShape{{}, Alive, {Gone}}.make(), TrackCallback()));
}

TEST(SyncSubscription, ClosingFreesTheFilterAndIsIdempotent) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    auto first = engine->subscribe(DataEventFilter<Reading>(), ReadingCallback());
    EXPECT_THROW(engine->subscribe(DataEventFilter<Reading>(), ReadingCallback()), std::runtime_error);
    first->close();
    // The second close must do nothing, and the filter has to be free afterwards.
    first->close();
    auto second = engine->subscribe(DataEventFilter<Reading>(), ReadingCallback());
    second.reset(); // destroying without close ends it too
    EXPECT_NO_THROW(engine->subscribe(DataEventFilter<Reading>(), ReadingCallback()));
}

TEST(SyncSubscription, MatchEverythingFilterIsRefusedOnceAnythingIsRegistered) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    DataEventFilter<Reading> everything;
    // Naming all three events makes this the match-everything filter, which is compared with more
    // than the synchronous subscriptions: the asynchronous one below is enough to have it refused.
    everything.setInstanceEvents({New, Update, Gone});
    DataEventFilter<Reading> updates;
    updates.setInstanceEvents({Update});
    auto notifier = engine->subscribeAsync(updates, ReadingNotifier([](Subscriber<Reading>&) {}));
    EXPECT_THROW(engine->subscribe(everything, ReadingCallback()), std::runtime_error);
    // Asynchronous filters take no part in the pairwise comparison.
    EXPECT_NO_THROW(engine->subscribe(DataEventFilter<Reading>(), ReadingCallback()));
}

TEST(SyncSubscription, FilterOverlappingASynchronousOneIsRefusedForAsynchronousToo) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    DataEventFilter<Reading> updates;
    updates.setInstanceEvents({Update});
    auto sync = engine->subscribe(updates, ReadingCallback());
    // The check works in this direction: a synchronous filter already registered blocks an
    // overlapping asynchronous one.
    EXPECT_THROW(engine->subscribeAsync(updates, ReadingNotifier()), std::runtime_error);
}

TEST(SyncSubscription, ForeignFilterInstanceIsRefusedAtRegistration) {
    auto engine = std::make_shared<TrackEngine>(QosList{});
    DataEventFilter<Track> filter;
    filter.setInstance(std::make_shared<ForeignTrack>());
    // Both ways of subscribing must check the entity. The exception type sets this apart from a
    // clash of filters.
    EXPECT_THROW(engine->subscribe(filter, TrackCallback()), dov::kiv::IllegalStateException);
    EXPECT_THROW(engine->subscribeAsync(filter, TrackCallback()), dov::kiv::IllegalStateException);
    // Nothing was registered, so a match-everything filter is still accepted.
    DataEventFilter<Track> everything;
    // This filter would be refused if either failed call had left a registration behind, which
    // makes it a sensitive probe for leftovers.
    everything.setInstanceEvents({New, Update, Gone});
    EXPECT_NO_THROW(engine->subscribe(everything, TrackCallback()));
}

TEST(SyncSubscription, HandleOutlivesTheClosedEngineAndClosesQuietly) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    auto handle = engine->subscribe(DataEventFilter<Reading>(), ReadingCallback());
    // Observes the engine without keeping it alive, so that the handle is the only owner left
    // after the reset.
    std::weak_ptr<ReadingEngine> watch = engine;
    engine->close();
    engine.reset();
    EXPECT_FALSE(watch.expired());
    // The engine was closed before its handle; ending the subscription afterwards must still work
    // without an exception.
    EXPECT_NO_THROW(handle->close());
    handle.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace queue_test
