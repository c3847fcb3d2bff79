// A whole Vorn system on one machine: a VornCmds service, a client that calls a few of its
// commands, and one telemetry topic published and read back, all over TCP loopback.
//
//   vorn_loopback [port]      (default 45100; the topic uses the next port)

#include <vornif/TelFunction.hpp>
#include <vornif/VornCmds.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>
#include <vornif/VornException.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The application's side of the command interface: plain functions returning their reply.
class VornController : public vornif::VornCmds {
public:
    std::string Ping() override { return "Ping!"; }
    // Nothing is looked up: the key comes back with a fixed value, so "gain" yields "gain = 42"
    // and "loop rate" yields "loop rate = 42".
    std::string GetConfig(const std::string& key) override { return key + " = 42"; }
    // Server and client share one process and one stdout, so this line mixes with what
    // callCommands prints; see how the reply is held there.
    std::string AddLog(const std::string& msg) override {
        std::cout << "  [server] log: " << msg << '\n';
        return "logged";
    }
    // The one command here that can refuse. Without force it throws instead of returning a reply,
    // and callCommands counts on meeting that same VornException on the client side.
    std::string StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args) override {
        if (!args->getForce()) {
            throw vornif::VornException("INS holds the control; use force");
        }
        // The camera appears as its number, so camera 1 would give "guiding with camera 1".
        return "guiding with camera " + std::to_string(args->getCamera());
    }

    // From here on the commands ignore their arguments and change nothing; "OK" tells a caller
    // only that the call got through.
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
    std::string ApplyParamsToCoProcessingTask(const std::shared_ptr<vornif::ApplyParamsArgs>&) override {
        return "OK";
    }
    std::string InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>&) override { return "OK"; }
    std::string StopDisturbanceInjection(double) override { return "OK"; }
    std::string RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>&) override { return "OK"; }
    std::string StopTelemetryRecording(double) override { return "OK"; }
};

// Needs the service to be registered at serviceUri already. Apart from the refusal provoked below,
// exceptions are left to main, which ends the run.
void callCommands(const std::string& serviceUri) {
    const dov::kiv::QemFactory factory;
    // One list serves both clients, so the blocking and the asynchronous calls ask for the same
    // 2000 ms reply time.
    const dov::kiv::Kiv::RrQosList replyWithin2s{
        std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::milliseconds(2000))};

    auto client = factory.getClient<vornif::VornCmdsSync>(serviceUri, replyWithin2s, {});
    std::cout << "Ping -> " << client->Ping() << '\n';
    std::cout << "GetConfig(\"gain\") -> " << client->GetConfig("gain") << '\n';
    // The reply is stored before anything is printed. Called inside the output expression, AddLog
    // would make the server write its own line after "AddLog -> " and split the client's line in
    // two.
    const std::string logged = client->AddLog("hello from the client");
    std::cout << "AddLog -> " << logged << '\n';

    auto guiding = factory.createDataEntity<vornif::StartGuidingArgs>(serviceUri);
    guiding->setCamera(static_cast<vorntypes::Camera>(1));
    // False on purpose: it leads StartGuiding into its throwing branch, so the handler below has
    // something to show.
    guiding->setForce(false);
    try {
        // The move hands the arguments over to the call, so guiding must not be used afterwards.
        // The reply is dropped, as only the refusal is of interest.
        client->StartGuiding(std::shared_ptr<vornif::StartGuidingArgs>(std::move(guiding)));
    } catch (const vornif::VornException& e) {
        std::cout << "StartGuiding without force -> VornException: " << e.getDesc() << '\n';
    }

    auto asyncClient = factory.getClient<vornif::VornCmdsAsync>(serviceUri, replyWithin2s, {});
    // Both requests are issued before either result is fetched, so the second does not wait for
    // the first reply; the waiting happens in the get() calls of the print.
    auto pong = asyncClient->Ping();
    auto config = asyncClient->GetConfig("loop rate");
    std::cout << "async Ping -> " << pong.get() << ", async GetConfig -> " << config.get() << '\n';
}

void publishAndRead(const std::string& topicUri) {
    const dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<vornif::TelFunction>(topicUri, {}, {});
    auto publisher = factory.getPublisher<vornif::TelFunction>(topicUri, {}, {});

    auto sample = factory.createDataEntity<vornif::TelFunction>(topicUri);
    sample->setName("gp_centering");
    sample->setActive(true);
    sample->setEnabled(true);
    sample->setStatus("RUNNING");
    sample->setMessage("centering on GP2");
    sample->setMessage_time("2026-01-01T00:00:00");
    // A subscriber joins a stream a little after it is connected; publish until it hears.
    // readDataEvents waits for the sample itself (poll() would wait for callbacks of
    // subscribe(), and this program registers none).
    std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<vornif::TelFunction>>> events;
    // Ends at the first pass that yields an event. With 50 passes of up to 100 ms reading each, a
    // silent topic costs about 5 seconds, plus whatever time publish takes.
    for (int attempt = 0; attempt < 50 && events.empty(); ++attempt) {
        // The same sample goes out again on each pass, so repeats are harmless: whichever copy
        // arrives carries the same content.
        publisher->publish(*sample, std::chrono::milliseconds(100));
        subscriber->readDataEvents({}, events, 1, std::chrono::milliseconds(100));
    }
    // Turns silence into a failure that main reports with exit code 1, and guards the front()
    // below, which must not be called on an empty vector.
    if (events.empty()) {
        throw std::runtime_error("no telemetry sample arrived on " + topicUri);
    }
    // The event stays owned by events, so leave the vector untouched while received is in use.
    const auto& received = events.front()->getData();
    std::cout << "telemetry " << topicUri << " -> " << received->getName() << " " << received->getStatus() << " ("
              << received->getMessage() << ")\n";
}

} // namespace

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last: its destructor shuts log4cplus down, which must
    // wait until the factory and the server are gone.
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    // Has to follow doConfigure, which sets the root logger to DEBUG itself; in the other order
    // the console would fill with debug output.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);

    const int port = argc > 1 ? std::stoi(argv[1]) : 45100;
    const std::string endpoint = "zpb.rr://127.0.0.1:" + std::to_string(port);
    const std::string serviceUri = endpoint + "/VornCmds";
    const std::string topicUri = "zpb.ps://127.0.0.1:" + std::to_string(port + 1) + "/vorn/telFunction";
    try {
        const dov::kiv::QemFactory factory;
        // Lives to the end of the try block and so outlasts both calls below; on an exception it
        // is destroyed before the handler runs.
        auto server = factory.getServer(endpoint, {});
        // The first argument is the name serviceUri ends in, so change the two together.
        // Registration comes before callCommands, whose first Ping already needs the service.
        server->registerService("VornCmds", std::make_shared<VornController>(), "vornif", "vornif_VornCmds");
        std::cout << "serving VornCmds at " << serviceUri << '\n';

        callCommands(serviceUri);
        publishAndRead(topicUri);
    } catch (const std::exception& e) {
        std::cerr << "vorn_loopback failed: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
