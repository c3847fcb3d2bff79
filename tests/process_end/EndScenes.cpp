#include "EndScenes.hpp"

#include <boost/thread/future.hpp>

#include <dov/kiv/ps/InstanceState.hpp>

#include <mutex>
#include <stdexcept>

namespace vorn_test::end {
namespace {

namespace kps = dov::kiv::ps;

int nextPort() {
    static std::atomic<int> port{24000};
    return port++;
}

// 1..232, from the scene's process: a forked child keeps its parent's.
uint32_t domain() {
    static const uint32_t id = 1 + static_cast<uint32_t>(::getpid()) % 232;
    return id;
}

// A sample with every member set, as zpb publishes only such samples.
std::shared_ptr<Sample> sampleOf(kps::DataEntityFactory<Sample>& factory) {
    std::shared_ptr<Sample> sample(factory.createDataEntity());
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(true);
    return sample;
}

std::shared_ptr<ddskeyed::SensorReading> sampleOf(kps::DataEntityFactory<ddskeyed::SensorReading>& factory) {
    std::shared_ptr<ddskeyed::SensorReading> sample(factory.createDataEntity());
    sample->setSensor(3);
    sample->setValue(1.5);
    sample->setLabel("end");
    return sample;
}

// What the scenes' threads use to the end, never destroyed: they go on while the exit handlers
// run, and an object of the program that they use must outlive them, as in any program.
const dov::kiv::Kiv::Properties& noWaitForAcks = *new dov::kiv::Kiv::Properties{{"dds.wait_for_ack.timeout_ms", "0"}};

dov::kiv::Kiv::RrQosList replyWithin(std::chrono::milliseconds bound) {
    return {std::make_shared<dov::kiv::rr::qos::ReplyTime>(bound)};
}

const kps::DataEventFilter<Sample>& everything = *new kps::DataEventFilter<Sample>;

// A publisher that publishes on a thread of its own, a sample each millisecond, for as long as
// the process lives: what feeds a subscriber kind. The thread holds what it uses.
void feed(const std::string& uri) {
    std::shared_ptr<kps::Publisher<Sample>> publisher =
        dov::kiv::QemFactory().getPublisher<Sample>(uri, {}, noWaitForAcks);
    std::shared_ptr<Sample> sample = sampleOf(*publisher);
    WorkInFlight::started();
    std::thread([publisher, sample] {
        for (;;) {
            WorkInFlight::between();
            try {
                publisher->publish(*sample, 100ms);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(1ms);
        }
    }).detach();
}

// Publishers and instance publishers of samples S, each with a subscriber of its topic that
// receives what they publish.
template <typename S>
class PublisherSubject : public Subject {
public:
    PublisherSubject(Binding binding, bool instance) {
        const std::string uri = topicUri(binding, "published");
        const dov::kiv::QemFactory factory;
        observer = factory.getSubscriber<S>(uri, {}, {});
        publisher = factory.getPublisher<S>(uri, {}, noWaitForAcks);
        sample = sampleOf(*publisher);
        if (instance) {
            instancePublisher = publisher->createInstancePublisher(*sample);
        }
    }

    // The observer is drained as the publisher goes: nothing else reads it, and a scene that
    // publishes for long (a parent waiting for its forked child) would heap up what arrived.
    void operate() override {
        target().publish(*sample, 100ms);
        observer->read(0);
    }

    void awaitClose() override {
        for (;;) {
            operate();
        }
    }

    void close() override { target().close(); }

    bool works() override {
        return eventually([&] {
            target().publish(*sample, 100ms);
            return !observer->read(0).empty();
        });
    }

    bool callBack(std::function<void()>) override { return false; }

private:
    kps::InstancePublisher<S>& target() {
        return instancePublisher ? *instancePublisher : static_cast<kps::InstancePublisher<S>&>(*publisher);
    }

    std::unique_ptr<kps::Subscriber<S>> observer;
    std::unique_ptr<kps::Publisher<S>> publisher;
    std::unique_ptr<kps::InstancePublisher<S>> instancePublisher;
    std::shared_ptr<S> sample;
};

// A subscriber fed by a publisher of the process; each operation is one of its reads in turn.
class SubscriberSubject : public Subject {
public:
    explicit SubscriberSubject(Binding binding) {
        const std::string uri = topicUri(binding, "subscribed");
        subscriber = dov::kiv::QemFactory().getSubscriber<Sample>(uri, {}, {});
        feed(uri);
    }

    void operate() override {
        std::vector<std::shared_ptr<kps::DataEvent<Sample>>> events;
        switch (turn++ % 4) {
        case 0:
            subscriber->read(0);
            break;
        case 1:
            subscriber->readDataEvents(everything, events, 0, 10ms);
            break;
        case 2:
            subscriber->poll(0, 10ms);
            break;
        default:
            subscriber->loanedRead();
            break;
        }
    }

    // Subscriptions of their own take every sample: a read of a data event with a filter that
    // takes none is what waits for the close.
    void awaitClose() override {
        kps::DataEventFilter<Sample> none;
        none.setInstanceState(kps::InstanceState::NOT_ALIVE);
        std::vector<std::shared_ptr<kps::DataEvent<Sample>>> events;
        for (;;) {
            subscriber->readDataEvents(none, events, 0, std::chrono::milliseconds::max());
        }
    }

    void close() override { subscriber->close(); }

    bool works() override {
        return eventually([&] { return !subscriber->read(0).empty(); });
    }

    bool callBack(std::function<void()>) override { return false; }

protected:
    std::unique_ptr<kps::Subscriber<Sample>> subscriber;
    unsigned turn = 0;
};

class MrvSubscriberSubject : public Subject {
public:
    explicit MrvSubscriberSubject(Binding binding) {
        const std::string uri = topicUri(binding, "latest");
        latest = dov::kiv::QemFactory().getMrvSubscriber<Sample>(uri, {}, {});
        feed(uri);
    }

    void operate() override { latest->readMostRecent(10ms); }

    void awaitClose() override {
        for (;;) {
            latest->readMostRecent(std::chrono::milliseconds::max());
        }
    }

    void close() override { latest->close(); }

    bool works() override {
        return eventually([&] { return !latest->readMostRecent(1ms).empty(); });
    }

    bool callBack(std::function<void()>) override { return false; }

private:
    std::unique_ptr<kps::MrvSubscriber<Sample>> latest;
};

// A subscription of each kind on a subscriber fed by a publisher of the process: its callbacks
// count what they receive and run the hook they are given.
class SubscriptionSubject : public SubscriberSubject {
public:
    SubscriptionSubject(Binding binding, Kind kind) : SubscriberSubject(binding), kind(kind) {
        const auto onEvent = [this](kps::Subscriber<Sample>&, const kps::DataEvent<Sample>&) { called(); };
        const auto onNotice = [this](kps::Subscriber<Sample>&) { called(); };
        if (kind == Kind::syncSubscription) {
            subscription = subscriber->subscribe(everything, onEvent);
        } else if (kind == Kind::asyncSubscription) {
            subscription = subscriber->subscribeAsync(everything, onEvent);
        } else {
            subscription = subscriber->subscribeAsync(everything, std::function<void(kps::Subscriber<Sample>&)>(onNotice));
        }
    }

    // Polls what a synchronous subscription receives; the others receive on the middleware's
    // threads meanwhile.
    void operate() override {
        if (kind == Kind::syncSubscription) {
            subscriber->poll(0, 10ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }

    void awaitClose() override {
        if (kind != Kind::syncSubscription) {
            SubscriberSubject::awaitClose();
        }
        for (;;) {
            subscriber->poll(0, std::chrono::milliseconds::max());
        }
    }

    void close() override {
        subscription->close();
        subscriber->close();
    }

    bool works() override {
        const long before = received.load();
        return eventually([&] {
            operate();
            return received.load() > before;
        });
    }

    bool callBack(std::function<void()> callback) override {
        const std::lock_guard<std::mutex> lock(hookMutex);
        hook = std::move(callback);
        return true;
    }

private:
    void called() {
        ++received;
        std::function<void()> run;
        {
            const std::lock_guard<std::mutex> lock(hookMutex);
            run = hook;
        }
        if (run) {
            run();
        }
    }

    const Kind kind;
    std::unique_ptr<kps::Subscription> subscription;
    std::atomic<long> received{0};
    std::mutex hookMutex;
    std::function<void()> hook;
};

// A server of the process with a client of each form, and a client of a service nobody serves,
// whose calls without a bound only a close ends.
class CommandSubject : public Subject {
public:
    explicit CommandSubject(Kind kind) : kind(kind) {
        const dov::kiv::QemFactory factory;
        server = factory.getServer(uri, {});
        server->registerService("VornCmds", servant([this] {
            std::function<void()> run;
            {
                const std::lock_guard<std::mutex> lock(hookMutex);
                run = hook;
            }
            if (run) {
                run();
            }
            return std::string("Ping!");
        }),
                                "vornif", "vornif_VornCmds");
        const auto replyTime = replyWithin(patient(std::chrono::milliseconds(2000)));
        if (kind == Kind::asyncClient) {
            asyncClient = factory.getClient<vornif::VornCmdsAsync>(uri + "/VornCmds", replyTime, {});
            unanswered = factory.getClient<vornif::VornCmdsAsync>(serviceUri() + "/VornCmds",
                                                                  replyWithin(std::chrono::milliseconds::max()), {});
        } else {
            syncClient = factory.getClient<vornif::VornCmdsSync>(uri + "/VornCmds", replyTime, {});
            unansweredSync = factory.getClient<vornif::VornCmdsSync>(serviceUri() + "/VornCmds",
                                                                     replyWithin(std::chrono::milliseconds::max()), {});
        }
    }

    void operate() override {
        if (asyncClient) {
            asyncClient->Ping().get();
        } else {
            syncClient->Ping();
        }
    }

    void awaitClose() override {
        if (kind == Kind::server) {
            // A server has no wait of its own: its client calls it until it is gone.
            operate();
            return;
        }
        if (unanswered) {
            unanswered->Ping().get();
        } else {
            unansweredSync->Ping();
        }
    }

    void close() override {
        if (kind == Kind::server) {
            server.reset();
        } else if (asyncClient) {
            asyncClient->close();
            unanswered->close();
        } else {
            syncClient->close();
            unansweredSync->close();
        }
    }

    bool works() override {
        return eventually([&] {
            try {
                operate();
                return true;
            } catch (const dov::kiv::KivException&) {
                return false;
            }
        });
    }

    // A servant's call, a continuation of an asynchronous client's call, or the connection
    // listener of a synchronous client connecting anew.
    bool callBack(std::function<void()> callback) override {
        if (kind == Kind::server) {
            const std::lock_guard<std::mutex> lock(hookMutex);
            hook = std::move(callback);
            return true;
        }
        if (kind == Kind::asyncClient) {
            continued.push_back(std::make_unique<boost::future<void>>(
                asyncClient->Ping().then([callback](boost::future<std::string>) { callback(); })));
            return true;
        }
        // Listening before the server it connects to is there, so that the connection comes after.
        const std::string later = serviceUri();
        const dov::kiv::QemFactory factory;
        listened = factory.getClient<vornif::VornCmdsSync>(later + "/VornCmds", {}, {});
        listening = listened->registerConnectionListener([callback](bool connected) {
            if (connected) {
                callback();
            }
        });
        // The callback may end the process as soon as the server is bound, before this returns:
        // what this makes then is refused.
        try {
            laterServer = factory.getServer(later, {});
            laterServer->registerService("VornCmds", servant(), "vornif", "vornif_VornCmds");
        } catch (const dov::kiv::KivException&) {
        }
        return true;
    }

private:
    const Kind kind;
    const std::string uri = serviceUri();
    std::mutex hookMutex;
    std::function<void()> hook;
    std::shared_ptr<dov::kiv::rr::Server> server;
    std::unique_ptr<vornif::VornCmdsSync> syncClient;
    std::unique_ptr<vornif::VornCmdsSync> unansweredSync;
    std::unique_ptr<vornif::VornCmdsAsync> asyncClient;
    std::unique_ptr<vornif::VornCmdsAsync> unanswered;
    std::unique_ptr<vornif::VornCmdsSync> listened;
    dov::kiv::rr::ListenerRegistration listening;
    std::shared_ptr<dov::kiv::rr::Server> laterServer;
    std::vector<std::unique_ptr<boost::future<void>>> continued;
};

class Servant : public vornif::VornCmds {
public:
    explicit Servant(PingAnswer ping) : ping(std::move(ping)) {}

    std::string Ping() override { return ping(); }
    std::string GetConfig(const std::string&) override { return "OK"; }
    std::string AddLog(const std::string&) override { return "OK"; }
    std::string StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>&) override { return "OK"; }
    std::string SetCOpt(const std::shared_ptr<vorntypes::CentOpt>&) override { return "OK"; }
    std::string SetCRef(const std::shared_ptr<vorntypes::RefPos>&) override { return "OK"; }
    std::string Handover(const std::shared_ptr<vorntypes::VornMode>&) override { return "OK"; }
    std::string GetCRef() override { return "OK"; }
    std::string GetCOpt() override { return "OK"; }
    std::string DisableTRSMonitoring() override { return "OK"; }
    std::string EnableTRSMonitoring() override { return "OK"; }
    std::string GetCommInterfaces() override { return "OK"; }
    std::string StopGuiding() override { return "OK"; }
    std::string EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>&) override { return "OK"; }
    std::string DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>&) override { return "OK"; }
    std::string EnableGPCentering() override { return "OK"; }
    std::string DisableGPCentering() override { return "OK"; }
    std::string EnableM1Offload() override { return "OK"; }
    std::string DisableM1Offload() override { return "OK"; }
    std::string SetTelTipTiltSource(vorntypes::Camera) override { return "OK"; }
    std::string SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>&) override { return "OK"; }
    std::string GetSwitchBlock(const std::string&) override { return "OK"; }
    std::string EnableCoProcessingTask(const std::string&) override { return "OK"; }
    std::string DisableCoProcessingTask(const std::string&) override { return "OK"; }
    std::string ResetCoProcessingTask(const std::string&) override { return "OK"; }
    std::string ApplyParamsToCoProcessingTask(const std::shared_ptr<vornif::ApplyParamsArgs>&) override { return "OK"; }
    std::string InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>&) override { return "OK"; }
    std::string StopDisturbanceInjection(double) override { return "OK"; }
    std::string RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>&) override { return "OK"; }
    std::string StopTelemetryRecording(double) override { return "OK"; }

private:
    const PingAnswer ping;
};

} // namespace

namespace {

std::atomic<bool> workHeld{false};
std::atomic<int> working{0};
std::atomic<int> waitingWhileHeld{0};

} // namespace

void WorkInFlight::between() {
    if (!workHeld.load()) {
        return;
    }
    ++waitingWhileHeld;
    while (workHeld.load()) {
        std::this_thread::sleep_for(1ms);
    }
    --waitingWhileHeld;
}

void WorkInFlight::hold() {
    workHeld = true;
    while (waitingWhileHeld.load() < working.load()) {
        std::this_thread::sleep_for(1ms);
    }
}

void WorkInFlight::release() {
    workHeld = false;
}

void WorkInFlight::started() {
    ++working;
}

const char* bindingName(Binding binding) {
    return binding == Binding::zpb ? "zpb" : "dds";
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::publisher:
        return "Publisher";
    case Kind::instancePublisher:
        return "InstancePublisher";
    case Kind::subscriber:
        return "Subscriber";
    case Kind::mrvSubscriber:
        return "MrvSubscriber";
    case Kind::syncSubscription:
        return "SyncSubscription";
    case Kind::asyncSubscription:
        return "AsyncSubscription";
    case Kind::notifierSubscription:
        return "NotifierSubscription";
    case Kind::syncClient:
        return "SyncClient";
    case Kind::asyncClient:
        return "AsyncClient";
    case Kind::server:
        break;
    }
    return "Server";
}

Binding bindingNamed(const std::string& name) {
    return name == "dds" ? Binding::dds : Binding::zpb;
}

Kind kindNamed(const std::string& name) {
    for (const Kind kind : {Kind::publisher, Kind::instancePublisher, Kind::subscriber, Kind::mrvSubscriber,
                            Kind::syncSubscription, Kind::asyncSubscription, Kind::notifierSubscription,
                            Kind::syncClient, Kind::asyncClient, Kind::server}) {
        if (name == kindName(kind)) {
            return kind;
        }
    }
    throw std::invalid_argument("no kind " + name);
}

std::string topicUri(Binding binding, const std::string& name) {
    if (binding == Binding::dds) {
        static std::atomic<int> made{0};
        return "dds.ps://" + std::to_string(domain()) + "/end/" + name + std::to_string(made++);
    }
    return "zpb.ps://127.0.0.1:" + std::to_string(nextPort()) + "/end/" + name;
}

std::string serviceUri() {
    return "zpb.rr://127.0.0.1:" + std::to_string(nextPort());
}

std::shared_ptr<vornif::VornCmds> servant(PingAnswer ping) {
    return std::make_shared<Servant>(std::move(ping));
}

std::unique_ptr<Subject> makeSubject(Binding binding, Kind kind) {
    switch (kind) {
    case Kind::publisher:
        return std::make_unique<PublisherSubject<Sample>>(binding, false);
    case Kind::instancePublisher:
        // The DDS binding's instances need a key, which no type of the delivered modules has.
        if (binding == Binding::dds) {
            return std::make_unique<PublisherSubject<ddskeyed::SensorReading>>(binding, true);
        }
        return std::make_unique<PublisherSubject<Sample>>(binding, true);
    case Kind::subscriber:
        return std::make_unique<SubscriberSubject>(binding);
    case Kind::mrvSubscriber:
        return std::make_unique<MrvSubscriberSubject>(binding);
    case Kind::syncSubscription:
    case Kind::asyncSubscription:
    case Kind::notifierSubscription:
        return std::make_unique<SubscriptionSubject>(binding, kind);
    case Kind::syncClient:
    case Kind::asyncClient:
    case Kind::server:
        break;
    }
    return std::make_unique<CommandSubject>(kind);
}

} // namespace vorn_test::end
