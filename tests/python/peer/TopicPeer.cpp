// The native side of the Python topic tests: a C++ application that publishes or receives
// VornStatusTel (strings and nested structures) and BlockArgs (an array) through QemFactory,
// so that the Python tests can show both directions across the language boundary.
//
//   topic_peer publish URI SECONDS [PROFILE_FILE]   publishes both samples every 20 ms
//   topic_peer receive URI SECONDS [PROFILE_FILE]   prints the first sample of each type
//
// BlockArgs goes on the URI with "_block" appended. PROFILE_FILE becomes the DDS profile
// file property.

#include <vornif/BlockArgs.hpp>
#include <vornif/VornStatusTel.hpp>

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Hands fixed test values to both samples. The values for the nested structures are set through
// the pointers that the getters return; status itself has no nested setter called.
void fill(vornif::VornStatusTel& status, vornif::BlockArgs& block) {
    status.setQuality(true);
    status.setSim(false);
    // The snowman lies outside ASCII and takes three bytes in UTF-8, so a wrong text conversion
    // between the languages shows up.
    status.setStatus("from C++ ☃");
    // A braced list in a range-for needs elements of one type. The ao structure is filled
    // separately below because it also gets a source and a last switch time.
    for (auto child : {status.getTel_guiding(), status.getGp_centering(), status.getM1_offload()}) {
        child->setName("guiding");
        child->setActive(true);
        child->setEnabled(false);
        child->setStatus("RUNNING");
        child->setMessage("native");
        child->setMessage_time("2026-12-17T05:00:00");
    }
    auto ao = status.getAo();
    ao->setName("ao");
    ao->setActive(false);
    ao->setEnabled(true);
    ao->setStatus("IDLE");
    ao->setMessage("native ao");
    ao->setMessage_time("2026-12-17T05:00:01");
    ao->setSource("wfs");
    ao->setLast_switch_time("2026-12-17T04:00:00");
    block.setBlockName("M4 loop");
    // 4294967295 is the largest uint32_t; passed through a signed 32-bit type it would come out as
    // -1.
    block.setValues(dov::kiv::shared_vector<const uint32_t>{1, 2, 3, 4, 4294967295u});
}

// Returns 0 once end has passed, even if no round was run; failures leave as exceptions and are
// turned into an exit code by main.
int publish(const dov::kiv::QemFactory& factory, const std::string& uri, const dov::kiv::Kiv::Properties& properties,
            Clock::time_point end) {
    auto status = factory.getPublisher<vornif::VornStatusTel>(uri, {}, properties);
    auto block = factory.getPublisher<vornif::BlockArgs>(uri + "_block", {}, properties);
    auto statusSample = status->createDataEntity();
    auto blockSample = block->createDataEntity();
    fill(*statusSample, *blockSample);
    // The time is checked only between rounds, and the two publish calls add to the 20 ms sleep,
    // so a run can last somewhat beyond end.
    while (Clock::now() < end) {
        status->publish(*statusSample, std::chrono::milliseconds(1000));
        block->publish(*blockSample, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Returns 0 only if a sample of both types came before end, otherwise 1, so the caller can judge
// by the exit code alone.
int receive(const dov::kiv::QemFactory& factory, const std::string& uri, const dov::kiv::Kiv::Properties& properties,
            Clock::time_point end) {
    auto status = factory.getSubscriber<vornif::VornStatusTel>(uri, {}, properties);
    auto block = factory.getSubscriber<vornif::BlockArgs>(uri + "_block", {}, properties);
    // Printed only after both subscribers exist, and flushed by endl, so a process waiting on the
    // pipe learns at once that it may start publishing.
    std::cout << "ready" << std::endl;
    bool statusSeen = false;
    bool blockSeen = false;
    while (Clock::now() < end && !(statusSeen && blockSeen)) {
        for (const auto& s : status->read(1)) {
            if (!statusSeen) {
                std::cout << "status " << s->getStatus() << " | " << s->getTel_guiding()->getName() << " | "
                          << s->getAo()->getSource() << " | " << s->getAo()->getActive() << std::endl;
            }
            // Set on each sample, but only the first is printed: this topic goes on being read
            // while the other is still awaited.
            statusSeen = true;
        }
        for (const auto& b : block->read(1)) {
            if (!blockSeen) {
                std::cout << "block " << b->getBlockName() << " |";
                for (auto v : b->getValues()) {
                    std::cout << ' ' << v;
                }
                std::cout << std::endl;
            }
            blockSeen = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return statusSeen && blockSeen ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: topic_peer publish|receive URI SECONDS [PROFILE_FILE]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string uri = argv[2];
    // atoi gives 0 for text that is no number; end is then already reached, so publish returns 0
    // and receive 1. The time to build the factory counts towards SECONDS.
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    dov::kiv::Kiv::Properties properties;
    if (argc > 4) {
        properties["dds.qos.profile.file"] = argv[4];
    }
    try {
        // Built inside the try block so that a failing set-up is reported like a failing transfer,
        // with exit code 1.
        const dov::kiv::QemFactory factory;
        return mode == "publish" ? publish(factory, uri, properties, end) : receive(factory, uri, properties, end);
    } catch (const std::exception& e) {
        std::cerr << "topic_peer: " << e.what() << '\n';
        return 1;
    }
}
