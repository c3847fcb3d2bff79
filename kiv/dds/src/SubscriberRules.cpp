/*
 * Translates the state fields of a DDS sample info into the library's instance events, and tests a
 * sample against the instance state and events a caller asked for. Both work on the info alone and
 * keep no state.
 */
#include <kiv/dds/detail/ps/SubscriberRules.hpp>

#include <dov/kiv/KivException.hpp>

namespace dov::kiv::dds::detail::ps {

dov::kiv::ps::InstanceEvent instanceEventFrom(const eprosima::fastdds::dds::SampleInfo& info) {
    const auto state = info.instance_state;
    // The instance state is judged before the view state: a sample with instance_state 4 and
    // view_state 1 gives NOT_ALIVE, not NEW_INSTANCE.
    if (state == 2 || state == 4 || state == 6) {
        return dov::kiv::ps::InstanceEvent::NOT_ALIVE;
    }
    if (info.view_state == 1) {
        return dov::kiv::ps::InstanceEvent::NEW_INSTANCE;
    }
    if (info.view_state == 2 || info.view_state == 3) {
        return dov::kiv::ps::InstanceEvent::UPDATE;
    }
    throw dov::kiv::KivException("Kiv InstanceEvent can not be deduced from sampleInfo");
}

namespace {

bool matchesState(const eprosima::fastdds::dds::SampleInfo& info, dov::kiv::ps::InstanceState state) {
    switch (state) {
    case dov::kiv::ps::InstanceState::ANY:
        return true;
    case dov::kiv::ps::InstanceState::ALIVE:
        return info.instance_state == 1;
    case dov::kiv::ps::InstanceState::NOT_ALIVE:
        return info.instance_state == 2;
    }
    // A state that is none of the cases above matches no sample.
    return false;
}

bool matchesEvent(const eprosima::fastdds::dds::SampleInfo& info, const std::set<dov::kiv::ps::InstanceEvent>& events) {
    // An empty set means no restriction on events, not that nothing matches.
    if (events.empty()) {
        return true;
    }
    for (const auto event : events) {
        if ((event == dov::kiv::ps::InstanceEvent::NEW_INSTANCE && info.view_state == 1) ||
            (event == dov::kiv::ps::InstanceEvent::UPDATE && info.view_state == 2)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool matchesStates(const eprosima::fastdds::dds::SampleInfo& info, dov::kiv::ps::InstanceState state,
                   const std::set<dov::kiv::ps::InstanceEvent>& events) {
    // Both tests must pass; the events are not looked at when the state already differs.
    return matchesState(info, state) && matchesEvent(info, events);
}

} // namespace dov::kiv::dds::detail::ps
