// Request/reply cost of the zpb command service beside plain ZeroMQ: the synchronous Ping
// round trip (p50, p99) and the throughput of pipelined asynchronous Pings, each against a
// DEALER/ROUTER echo of the same three frames over TCP loopback, measured in alternating
// rounds. With --clients N, also the aggregate rate of N synchronous clients calling at once,
// each on a thread of its own, against N DEALER clients of the echo. Run by hand:
//
//   bench_rr [round trips] [pipelined calls] [--clients N]     (defaults 5000 and 700000)

#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <LoadLine.hpp>
#include <PingServant.hpp>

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
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double p50Us = 0;
    double p99Us = 0;
    double callsPerSecond = 0;
};

// One way of making a synchronous round trip and of keeping pipelined calls in flight.
struct Path {
    std::function<void()> roundTrip;
    std::function<void()> sendOne;
    std::function<void()> awaitOne;
};

void measureLatency(const Path& path, int count, std::vector<double>& micros) {
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        path.roundTrip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Calls in flight at once; well below the sockets' high-water marks, so that no request is
// dropped on the way.
constexpr std::size_t WINDOW = 100;

double measureThroughput(const Path& path, int calls) {
    std::size_t inFlight = 0;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (inFlight == WINDOW) {
            path.awaitOne();
            --inFlight;
        }
        path.sendOne();
        ++inFlight;
    }
    for (; inFlight > 0; --inFlight) {
        path.awaitOne();
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Both paths measured in alternating rounds, so that a change of the machine's load falls on
// both alike: latency percentiles over all rounds, throughput the median of the rounds. A
// throughput round starts from threads that slept through the other path's round, and the
// first hand-offs between threads cost more than the steady ones; the rounds are long enough
// (100000 calls by default) for the steady rate to outweigh that start.
constexpr int ROUNDS = 7;

void measure(const Path& service, const Path& plain, int roundTrips, int pipelined, Result& serviceResult,
             Result& plainResult) {
    for (int i = 0; i < roundTrips / 10; ++i) {
        service.roundTrip();
        plain.roundTrip();
    }
    std::vector<double> serviceMicros;
    std::vector<double> plainMicros;
    std::vector<double> serviceRates;
    std::vector<double> plainRates;
    for (int round = 0; round < ROUNDS; ++round) {
        measureLatency(service, roundTrips / ROUNDS, serviceMicros);
        measureLatency(plain, roundTrips / ROUNDS, plainMicros);
    }
    for (int round = 0; round < ROUNDS; ++round) {
        serviceRates.push_back(measureThroughput(service, pipelined / ROUNDS));
        plainRates.push_back(measureThroughput(plain, pipelined / ROUNDS));
    }
    serviceResult = Result{percentile(serviceMicros, 0.5), percentile(serviceMicros, 0.99),
                           percentile(serviceRates, 0.5)};
    plainResult = Result{percentile(plainMicros, 0.5), percentile(plainMicros, 0.99), percentile(plainRates, 0.5)};
}

// Calls per second of `clients` threads together, each making `calls` synchronous round trips
// through `roundTrip(client)`, from the moment all are released to the last one's end.
double measureClients(const std::function<void(std::size_t)>& roundTrip, std::size_t clients, int calls) {
    std::atomic<bool> go{false};
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < calls; ++i) {
                roundTrip(client);
            }
        });
    }
    while (ready.load() < clients) {
        std::this_thread::yield();
    }
    const auto start = Clock::now();
    go.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(clients) * calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// The aggregate rates of the two sides' clients, in alternating rounds (median round).
void measureScaling(const std::function<void(std::size_t)>& service, const std::function<void(std::size_t)>& plain,
                    std::size_t clients, int calls, double& serviceRate, double& plainRate) {
    measureClients(service, clients, calls / 10 + 1);
    measureClients(plain, clients, calls / 10 + 1);
    std::vector<double> serviceRates;
    std::vector<double> plainRates;
    for (int round = 0; round < ROUNDS; ++round) {
        serviceRates.push_back(measureClients(service, clients, calls / ROUNDS));
        plainRates.push_back(measureClients(plain, clients, calls / ROUNDS));
    }
    serviceRate = percentile(serviceRates, 0.5);
    plainRate = percentile(plainRates, 0.5);
}

// The binding: a server with the Ping servant, a synchronous client for the round trips and an
// asynchronous one for the pipelined calls.
class ServiceSetup {
public:
    ServiceSetup(int port, std::size_t clients) {
        const std::string endpoint = "zpb.rr://127.0.0.1:" + std::to_string(port);
        m_server = m_factory.getServer(endpoint, {});
        m_server->registerService("VornCmds", std::make_shared<bench::PingServant>(), "vornif", "vornif_VornCmds");
        const dov::kiv::Kiv::RrQosList qos{std::make_shared<dov::kiv::rr::qos::ReplyTime>(std::chrono::seconds(10))};
        m_sync = m_factory.getClient<vornif::VornCmdsSync>(endpoint + "/VornCmds", qos, {});
        m_async = m_factory.getClient<vornif::VornCmdsAsync>(endpoint + "/VornCmds", qos, {});
        for (std::size_t i = 0; i < clients; ++i) {
            m_clients.push_back(m_factory.getClient<vornif::VornCmdsSync>(endpoint + "/VornCmds", qos, {}));
        }
    }

    // A synchronous Ping on client `client` of the `clients` given, one thread per client.
    std::function<void(std::size_t)> clientRoundTrip() {
        return [this](std::size_t client) { m_clients[client]->Ping(); };
    }

    Path path() {
        return Path{[this] { m_sync->Ping(); }, [this] { m_inFlight.push_back(m_async->Ping()); },
                    [this] {
                        m_inFlight.front().get();
                        m_inFlight.pop_front();
                    }};
    }

private:
    dov::kiv::QemFactory m_factory;
    std::shared_ptr<dov::kiv::rr::Server> m_server;
    std::unique_ptr<vornif::VornCmdsSync> m_sync;
    std::unique_ptr<vornif::VornCmdsAsync> m_async;
    std::vector<std::unique_ptr<vornif::VornCmdsSync>> m_clients;
    std::deque<boost::future<std::string>> m_inFlight;
};

// The plain form: a DEALER sends the three frames of a Ping request to a ROUTER, whose thread
// sends them straight back.
class PlainSetup {
public:
    PlainSetup(int port, std::size_t clients)
        : m_router(m_context, zmq::socket_type::router), m_dealer(m_context, zmq::socket_type::dealer) {
        const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
        m_router.bind(address);
        m_router.set(zmq::sockopt::rcvtimeo, 100);
        m_echo = std::thread([this] {
            while (!m_stop) {
                std::vector<zmq::message_t> frames;
                if (zmq::recv_multipart(m_router, std::back_inserter(frames))) {
                    zmq::send_multipart(m_router, frames);
                }
            }
        });
        generated::zpb::vornif::VornCmds_Request request;
        request.mutable_header();
        request.mutable_data()->mutable_ping();
        m_payload = request.SerializePartialAsString();
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(0);
        header.set_type_hash(0x1c6fc2f3u);
        m_header = header.SerializePartialAsString();
        m_topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/VornCmds"));
        m_dealer.connect(address);
        for (std::size_t i = 0; i < clients; ++i) {
            m_clients.emplace_back(m_context, zmq::socket_type::dealer);
            m_clients.back().connect(address);
        }
    }

    // A round trip on DEALER `client` of the `clients` given, one thread per client.
    std::function<void(std::size_t)> clientRoundTrip() {
        return [this](std::size_t client) {
            send(m_clients[client]);
            receive(m_clients[client]);
        };
    }
    ~PlainSetup() {
        m_stop = true;
        m_echo.join();
    }

    Path path() {
        return Path{[this] {
                        send(m_dealer);
                        receive(m_dealer);
                    },
                    [this] { send(m_dealer); }, [this] { receive(m_dealer); }};
    }

private:
    void send(zmq::socket_t& dealer) {
        dealer.send(zmq::buffer(m_topicFrame), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(m_header), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(m_payload));
    }
    static void receive(zmq::socket_t& dealer) {
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(dealer, std::back_inserter(frames));
    }

    zmq::context_t m_context;
    zmq::socket_t m_router;
    zmq::socket_t m_dealer;
    std::deque<zmq::socket_t> m_clients;
    std::atomic<bool> m_stop{false};
    std::thread m_echo;
    std::string m_payload;
    std::string m_header;
    std::string m_topicFrame;
};

} // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    std::vector<int> counts;
    std::size_t clients = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc && std::stoi(argv[i + 1]) > 0) {
            clients = static_cast<std::size_t>(std::stoi(argv[++i]));
        } else if (argv[i][0] != '-' && counts.size() < 2) {
            counts.push_back(std::stoi(argv[i]));
        } else {
            std::fprintf(stderr, "usage: %s [round trips] [pipelined calls] [--clients N]\n", argv[0]);
            return 2;
        }
    }
    bench::printLoad("before");
    const int roundTrips = counts.size() > 0 ? counts[0] : 5000;
    const int pipelined = counts.size() > 1 ? counts[1] : 700000;
    Result service;
    Result plain;
    double serviceClients = 0;
    double plainClients = 0;
    try {
        ServiceSetup serviceSetup(45200, clients);
        PlainSetup plainSetup(45201, clients);
        measure(serviceSetup.path(), plainSetup.path(), roundTrips, pipelined, service, plain);
        if (clients > 0) {
            measureScaling(serviceSetup.clientRoundTrip(), plainSetup.clientRoundTrip(), clients,
                           roundTrips, serviceClients, plainClients);
        }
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
    if (clients > 0) {
        const double n = static_cast<double>(clients);
        std::printf("\n%zu synchronous clients at once, each on a thread of its own, %d round trips each per round\n",
                    clients, roundTrips / ROUNDS);
        std::printf("%-28s %12s %12s\n", "", "all [1/s]", "each [1/s]");
        std::printf("%-28s %12.0f %12.0f\n", "VornCmds Ping (zpb)", serviceClients, serviceClients / n);
        std::printf("%-28s %12.0f %12.0f\n", "DEALER/ROUTER echo", plainClients, plainClients / n);
        std::printf("%-28s %12.2f\n", "ratio zpb / plain", serviceClients / plainClients);
    }
    bench::printLoad("after");
    return 0;
}
