// Request/reply cost of the zpb command service beside plain ZeroMQ: the synchronous Ping
// round trip (p50, p99) and the throughput of pipelined asynchronous Pings, each against a
// DEALER/ROUTER echo of the same three frames over TCP loopback. Run by hand:
//
//   bench_rr [round trips] [pipelined calls]     (defaults 5000 and 50000)

#include <vornif/VornCmds.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers Ping; the other commands are not measured.
class PingServant : public vornif::VornCmds {
public:
    std::string Ping() override { return "Ping!"; }
#define VORN_UNUSED(name, parameter) \
    std::string name(parameter) override { return {}; }
    VORN_UNUSED(SetCOpt, const std::shared_ptr<vorntypes::CentOpt>&)
    VORN_UNUSED(SetCRef, const std::shared_ptr<vorntypes::RefPos>&)
    VORN_UNUSED(Handover, const std::shared_ptr<vorntypes::VornMode>&)
    VORN_UNUSED(GetCRef, )
    VORN_UNUSED(GetCOpt, )
    VORN_UNUSED(GetConfig, const std::string&)
    VORN_UNUSED(AddLog, const std::string&)
    VORN_UNUSED(DisableTRSMonitoring, )
    VORN_UNUSED(EnableTRSMonitoring, )
    VORN_UNUSED(GetCommInterfaces, )
    VORN_UNUSED(StartGuiding, const std::shared_ptr<vornif::StartGuidingArgs>&)
    VORN_UNUSED(StopGuiding, )
    VORN_UNUSED(EnableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>&)
    VORN_UNUSED(DisableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>&)
    VORN_UNUSED(EnableGPCentering, )
    VORN_UNUSED(DisableGPCentering, )
    VORN_UNUSED(EnableM1Offload, )
    VORN_UNUSED(DisableM1Offload, )
    VORN_UNUSED(SetTelTipTiltSource, vorntypes::Camera)
    VORN_UNUSED(SetSwitchBlock, const std::shared_ptr<vornif::BlockArgs>&)
    VORN_UNUSED(GetSwitchBlock, const std::string&)
    VORN_UNUSED(EnableCoProcessingTask, const std::string&)
    VORN_UNUSED(DisableCoProcessingTask, const std::string&)
    VORN_UNUSED(ResetCoProcessingTask, const std::string&)
    VORN_UNUSED(ApplyParamsToCoProcessingTask, const std::shared_ptr<vornif::ApplyParamsArgs>&)
    VORN_UNUSED(InjectDisturbance, const std::shared_ptr<vornif::InjectDisturbanceArgs>&)
    VORN_UNUSED(StopDisturbanceInjection, double)
    VORN_UNUSED(RecordTelemetry, const std::shared_ptr<vornif::RecordTelemArgs>&)
    VORN_UNUSED(StopTelemetryRecording, double)
#undef VORN_UNUSED
};

struct Result {
    double p50Us = 0;
    double p99Us = 0;
    double callsPerSecond = 0;
};

template <typename RoundTrip>
void measureLatency(Result& result, int count, RoundTrip roundTrip) {
    for (int i = 0; i < count / 10; ++i) {
        roundTrip();
    }
    std::vector<double> micros;
    micros.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        roundTrip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    result.p50Us = micros[micros.size() / 2];
    result.p99Us = micros[micros.size() * 99 / 100];
}

// Calls in flight at once; well below the sockets' high-water marks, so that no request is
// dropped on the way.
constexpr std::size_t WINDOW = 100;

Result benchService(int roundTrips, int pipelined, int port) {
    const std::string endpoint = "zpb.rr://127.0.0.1:" + std::to_string(port);
    const dov::kiv::QemFactory factory;
    auto server = factory.getServer(endpoint, {});
    server->registerService("VornCmds", std::make_shared<PingServant>(), "vornif", "vornif_VornCmds");
    const dov::kiv::Kiv::RrQosList qos{std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::seconds(10))};

    Result result;
    auto sync = factory.getClient<vornif::VornCmdsSync>(endpoint + "/VornCmds", qos, {});
    measureLatency(result, roundTrips, [&] { sync->Ping(); });

    auto async = factory.getClient<vornif::VornCmdsAsync>(endpoint + "/VornCmds", qos, {});
    std::deque<boost::future<std::string>> inFlight;
    const auto start = Clock::now();
    for (int i = 0; i < pipelined; ++i) {
        if (inFlight.size() == WINDOW) {
            inFlight.front().get();
            inFlight.pop_front();
        }
        inFlight.push_back(async->Ping());
    }
    while (!inFlight.empty()) {
        inFlight.front().get();
        inFlight.pop_front();
    }
    result.callsPerSecond = pipelined / std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// The plain form: a DEALER sends the three frames of a Ping request to a ROUTER, which sends
// them straight back.
Result benchPlain(int roundTrips, int pipelined, int port) {
    zmq::context_t context;
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    std::atomic<bool> stop{false};
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind(address);
    std::thread echo([&] {
        router.set(zmq::sockopt::rcvtimeo, 100);
        while (!stop) {
            std::vector<zmq::message_t> frames;
            if (zmq::recv_multipart(router, std::back_inserter(frames))) {
                zmq::send_multipart(router, frames);
            }
        }
    });

    generated::zpb::vornif::VornCmds_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_ping();
    const std::string payload = request.SerializePartialAsString();
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_sequence(0);
    header.set_type_hash(0x1c6fc2f3u);
    const std::string headerBytes = header.SerializePartialAsString();
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/VornCmds"));

    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.connect(address);
    auto send = [&] {
        dealer.send(zmq::buffer(topicFrame), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(payload));
    };
    auto receive = [&] {
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(dealer, std::back_inserter(frames));
    };

    Result result;
    measureLatency(result, roundTrips, [&] {
        send();
        receive();
    });
    std::size_t inFlight = 0;
    const auto start = Clock::now();
    for (int i = 0; i < pipelined; ++i) {
        if (inFlight == WINDOW) {
            receive();
            --inFlight;
        }
        send();
        ++inFlight;
    }
    for (; inFlight > 0; --inFlight) {
        receive();
    }
    result.callsPerSecond = pipelined / std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    echo.join();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const int roundTrips = argc > 1 ? std::stoi(argv[1]) : 5000;
    const int pipelined = argc > 2 ? std::stoi(argv[2]) : 50000;
    Result service;
    Result plain;
    try {
        service = benchService(roundTrips, pipelined, 45200);
        plain = benchPlain(roundTrips, pipelined, 45201);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rr failed: %s\n", e.what());
        return 1;
    }
    std::printf("%-28s %12s %12s %16s\n", "", "p50 [us]", "p99 [us]", "pipelined [1/s]");
    std::printf("%-28s %12.1f %12.1f %16.0f\n", "VornCmds Ping (zpb)", service.p50Us, service.p99Us,
                service.callsPerSecond);
    std::printf("%-28s %12.1f %12.1f %16.0f\n", "DEALER/ROUTER echo", plain.p50Us, plain.p99Us, plain.callsPerSecond);
    std::printf("%-28s %12.2f %12.2f %16.2f\n", "ratio zpb / plain", service.p50Us / plain.p50Us,
                service.p99Us / plain.p99Us, service.callsPerSecond / plain.callsPerSecond);
    return 0;
}
