// One publisher feeding subscribers spread over processes of their own: the zpb publisher of this
// process (QemFactory) and S zpb subscribers with an asynchronous callback that counts, spread
// over P processes, against a plain PUB of this process that serialises each sample anew and S
// plain SUB sockets, each read by a thread of its own that parses the payload into a message it
// keeps, spread the same way. Throughput of StartGuidingArgs with at most a window of samples in
// flight (a sample counts as arrived once every subscriber has it), and the processor time of
// all the processes, the publisher's included, per delivery (per sample and subscriber); the
// publishing thread sleeps while it waits for the window, so that its time is the publishing's.
// The two paths in alternating rounds (the median round). The subscribers' processes are this
// program, started again for each; their counts are in memory the processes share.
//
//   bench_zpb_processes [--processes P] [--subscribers S] [--messages N] [--port P]
//   (defaults 4, 64, 100000, 27970; ports P and P + 1 on 127.0.0.1)

#include <vornif/StartGuidingArgs.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <ConsoleWarnings.hpp>
#include <LoadLine.hpp>
#include <PlainParsed.hpp>
#include <ProcessStats.hpp>
#include <SpreadProcesses.hpp>

#include <zmq.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Sample = vornif::StartGuidingArgs;
using Message = generated::zpb::vornif::StartGuidingArgs;
using bench::SpreadShared;

const std::string TOPIC = "/bench/processes";

enum PathIndex { ZPB = bench::MEASURED, PLAIN = bench::BASELINE };

std::string endpointOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// A subscribers' process of the plain path: `count` SUB sockets, a thread each.
void runPlainChild(SpreadShared& shared, int first, int count, int port) {
    zmq::context_t context;
    const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC));
    std::deque<zmq::socket_t> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back(context, zmq::socket_type::sub);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().set(zmq::sockopt::subscribe, topicFrame);
        sockets.back().connect("tcp://" + endpointOf(port));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&shared, &socket = sockets[static_cast<std::size_t>(i)], counter = first + i] {
            bench::receiveSamples<Message>(socket, shared.stop, shared.received[PLAIN][counter]);
        });
    }
    shared.ready.fetch_add(1);
    for (auto& thread : threads) {
        thread.join();
    }
}

constexpr long WINDOW = 200;

} // namespace

int main(int argc, char** argv) {
    const bench::ConsoleWarnings logging;
    bench::raiseDescriptorLimit(65536);
    bench::SpreadChild child;
    if (bench::spreadChild(argc, argv, child)) {
        if (child.shared == nullptr) {
            return 1;
        }
        if (std::strcmp(child.kind, "zpb") == 0) {
            bench::runCountingSubscribers<Sample>(*child.shared, "zpb.ps://" + endpointOf(child.channel) + TOPIC,
                                                  child.first, child.count);
        } else {
            runPlainChild(*child.shared, child.first, child.count, child.channel);
        }
        return 0;
    }
    bench::SpreadOptions defaults;
    defaults.messages = 100000;
    defaults.channel = 27970;
    const bench::SpreadOptions options = bench::parseSpreadOptions(argc, argv, defaults, {"--port", "P"});
    bench::printLoad("before");
    int descriptor = -1;
    SpreadShared* shared = bench::createSpreadShared("bench_zpb_processes", descriptor);
    if (shared == nullptr) {
        return 1;
    }
    int status = 0;
    {
        // The publishing side of each path, bound before any subscriber connects.
        const dov::kiv::QemFactory factory;
        auto publisher = factory.getPublisher<Sample>("zpb.ps://" + endpointOf(options.channel) + TOPIC, {}, {});
        auto sample = std::shared_ptr<Sample>(publisher->createDataEntity());
        sample->setCamera(vorntypes::IMG_GP2);
        sample->setForce(true);
        zmq::context_t context;
        bench::SerialisingPub<Sample, Message> pub(context, "tcp://" + endpointOf(options.channel + 1), TOPIC);
        pub.message().set_camera(generated::zpb::vorntypes::IMG_GP2);
        pub.message().set_force(true);

        bench::SpreadPath paths[2];
        paths[ZPB].send = [&] { publisher->publish(*sample, std::chrono::milliseconds(1000)); };
        paths[PLAIN].send = [&pub] { pub.send(); };
        const bench::SpreadRun run{"bench_zpb_processes",
                                   {"zpb", "plain"},
                                   {options.channel, options.channel + 1},
                                   WINDOW,
                                   std::chrono::seconds(20),
                                   "one publisher",
                                   {"zpb", "PUB -> SUB threads"},
                                   "ratio zpb / plain"};
        status = bench::runSpread(run, options, *shared, descriptor, paths);
        publisher->close();
    }
    bench::printLoad("after");
    return status;
}
