#pragma once

// What the generated command cases of every interface share: the table row of one command,
// the echo servants' answer and how they describe what they read.

#include <AnswerThread.hpp>
#include <EntityCaseSupport.hpp>

#include <kiv/utility/shared_vector.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <Patience.hpp>

#include <boost/thread/future.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

namespace zpb_commands {

using zpb_entities::sample;
using zpb_entities::sampleArray;
using zpb_entities::sampleEnum;

// Per servant class S of an interface (generated): the interface's forms and names, its echo
// servants and its table of commands.
template <typename S>
struct CommandCase;

// Names each instance of a suite typed over the interfaces' cases after its interface.
struct CaseName {
    template <typename Case>
    static std::string GetName(int) {
        return Case::name;
    }
};

// One command as both client forms issue it, with the answer an echo servant gives.
template <typename Sync, typename Async>
struct Command {
    std::string name;
    int number;  // the command's case in the request and the reply
    std::function<boost::future<std::string>(Async&)> callAsync;
    std::function<std::string(Sync&)> callSync;
    std::string expected;
};

// An echo servant's answer to `command` with an argument it read as `argument`.
inline std::string echo(const std::string& command, const std::string& argument) {
    return command + "(" + argument + ")";
}

inline std::string describeValue(const std::string& value) { return value; }
inline std::string describeValue(bool value) { return value ? "true" : "false"; }

template <typename V>
std::enable_if_t<std::is_arithmetic_v<V> || std::is_enum_v<V>, std::string> describeValue(V value) {
    if constexpr (std::is_enum_v<V>) {
        return std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<V>) {
        return std::to_string(static_cast<long long>(value));
    } else {
        return std::to_string(value);
    }
}

template <typename V>
std::string describeValue(const dov::kiv::shared_vector<const V>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ",") + describeValue(values[i]);
    }
    return text + "]";
}

// The members of a structure or exception, in their order.
inline std::string joinDescribed(std::initializer_list<std::string> parts) {
    std::string text;
    for (const auto* part = parts.begin(); part != parts.end(); ++part) {
        text += (part == parts.begin() ? "" : "/") + *part;
    }
    return text;
}

// The QoS of a client that waits `ms` milliseconds for each reply.
inline dov::kiv::Kiv::RrQosList replyTime(long long ms) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(ms))};
}

// The QoS of a client whose every call is answered: its reply time only catches a hang, so it
// grows where the build runs slower.
inline dov::kiv::Kiv::RrQosList patientReplyTime(int ms) {
    return replyTime(static_cast<int>(vorn_test::patient(std::chrono::milliseconds(ms)).count()));
}

// An entity of the binding's class `Impl`, filled by `fill` from `seed`.
template <typename Impl, typename T>
std::shared_ptr<Impl> filledEntity(void (*fill)(T&, unsigned), unsigned seed) {
    auto entity = std::make_shared<Impl>();
    fill(*entity, seed);
    return entity;
}

} // namespace zpb_commands
