#pragma once

// The entity kinds of both bindings as the scenes of the end of the process use them: each kind
// made as an application makes it, through QemFactory, with what it needs besides (a publisher
// that feeds a subscriber, a server that answers a client), and driven by the same few actions
// whatever the kind. The program links the interfaces only: the runtime loads the bindings,
// as it loads them for an application.

#include <Patience.hpp>

#include <ddskeyed/SensorReading.hpp>
#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornCmds.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test::end {

using Sample = vornif::StartGuidingArgs;
using namespace std::chrono_literals;

// The status a scene ends its process with, where gtest's own would be 0 or 1.
inline constexpr int ENDED = 7;

enum class Binding { zpb, dds };

enum class Kind {
    publisher,
    instancePublisher,
    subscriber,
    mrvSubscriber,
    syncSubscription,
    asyncSubscription,
    notifierSubscription,
    syncClient,
    asyncClient,
    server,
};

const char* bindingName(Binding binding);
const char* kindName(Kind kind);
Binding bindingNamed(const std::string& name);
Kind kindNamed(const std::string& name);

// A topic or service of its own: zpb on a port of its own of loopback, DDS on the scene's
// domain. The scene process has its network namespace to itself.
std::string topicUri(Binding binding, const std::string& name);
std::string serviceUri();

// The answer of the scenes' servant to Ping, and what it does first.
using PingAnswer = std::function<std::string()>;

// A servant of VornCmds that answers every command at once.
std::shared_ptr<vornif::VornCmds> servant(PingAnswer ping = [] { return std::string("Ping!"); });

// One entity of a kind at work, with what it needs besides. Every action may throw as the
// entity does: refused once closed, or once the process's end has begun.
class Subject {
public:
    virtual ~Subject() = default;

    // One operation of the kind: a publish, a read of each form, a poll, a call.
    virtual void operate() = 0;
    // An operation that only the entity's close ends: a read or a call without a bound.
    virtual void awaitClose() = 0;
    // Closes the kind's entity (a server: lets go of it).
    virtual void close() = 0;
    // Whether the kind does its work, within a bound: what it publishes arrives, what it
    // subscribes to reaches it, what it calls is answered.
    virtual bool works() = 0;
    // Has the kind's callback (a subscription's, a connection listener, a continuation, a
    // servant) run `callback` on the thread the middleware runs it on; false for a kind without.
    virtual bool callBack(std::function<void()> callback) = 0;
};

std::unique_ptr<Subject> makeSubject(Binding binding, Kind kind);

// The threads that keep a kind at work (its operations, a publisher that feeds a subscriber)
// call between() between two of their operations, where they wait while the work is held.
class WorkInFlight {
public:
    static void between();
    // Holds the work: returns once every such thread waits.
    static void hold();
    static void release();
    // Counts a thread of work from now on.
    static void started();
};

} // namespace vorn_test::end
