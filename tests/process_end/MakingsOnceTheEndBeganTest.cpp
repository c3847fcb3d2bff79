// What is made once the end of the process has begun is refused, saying why, and writes no
// record: a static of the scene, made before the first middleware instance and so let go of
// after the end, tries each kind through the runtime the scene used, and lets go of the server
// it kept. Each binding in a child process of its own, with a bound.

#include "EndScenes.hpp"

#include <Patience.hpp>
#include <Scenes.hpp>

#include <dov/kiv/testing/TestDomain.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/Server.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vorn_test::end {
namespace {

// A scene fills a static with a live runtime and, for zpb, a server, then calls exit(), so that
// the static's destructor tries to make further entities during the end and prints one line for
// each attempt. The parameterized test runs that scene in a child process for each binding and
// looks in its output for the expected refusals. The printed lines are the only link between the
// two: the prefix given to an attempt and the text of its exception must match the strings listed
// with the parameters.
struct LateMaker {
    Binding binding = Binding::zpb;
    std::string topic;
    std::string serverUri;
    std::shared_ptr<dov::kiv::Kiv> runtime;
    // Destroyed before the runtime, as members go in reverse order, and only after the
    // destructor's body has made its attempts.
    std::shared_ptr<dov::kiv::rr::Server> server;

    ~LateMaker() {
        // Catches KivException only: anything else would leave the destructor, which is noexcept,
        // and terminate the process, so the scene would not end with its status.
        const auto attempt = [](const char* kind, const auto& make) {
            try {
                make();
                say(std::string(kind) + ": made");
            } catch (const dov::kiv::KivException& e) {
                say(std::string(kind) + ": " + e.what());
            }
        };
        const std::string library = dov::kiv::KivTypeTraits<Sample, true>::libraryName;
        const std::string name = dov::kiv::KivTypeTraits<Sample, true>::name;
        attempt("instance", [&] { dov::kiv::QemFactory().getKiv(topic); });
        // Made through the runtime kept from before the end, since the factory is already expected
        // to refuse at the instance and would hide the refusal of the kind itself.
        attempt("publisher", [&] { runtime->createPublisher(library, name, topic, {}, {}); });
        attempt("subscriber", [&] { runtime->createSubscriber(library, name, topic, {}, {}); });
        attempt("mrv subscriber", [&] { runtime->createMrvSubscriber(library, name, topic, {}, {}); });
        // For DDS the server is null and its URI empty, so these attempts must stay behind the
        // check.
        if (binding == Binding::zpb) {
            attempt("client",
                    [&] { runtime->createClient("vornif", "vornif_VornCmdsSync", serverUri + "/VornCmds", {}, {}); });
            attempt("server", [&] { runtime->createServer(serverUri, {}); });
            // Needs the server made before the end, as a new one is refused by now.
            attempt("registration", [&] { server->registerService("VornCmds", servant(), "vornif", "vornif_VornCmds"); });
        }
    }
};

TEST(DISABLED_Scene, MakingOnceTheEndBegan) {
    // Constructed before getKiv is called: statics and exit handlers run in reverse order, so
    // whatever that call registers for the end runs before this destructor.
    static LateMaker late;
    late.binding = bindingNamed(setting("VORN_END_BINDING"));
    if (late.binding == Binding::dds) {
        dov::kiv::testing::useLoopbackTransport();
    }
    late.topic = topicUri(late.binding, "late");
    late.runtime = dov::kiv::QemFactory().getKiv(late.topic);
    if (late.binding == Binding::zpb) {
        late.serverUri = serviceUri();
        late.server = late.runtime->createServer(late.serverUri, {});
        late.server->registerService("VornCmds", servant(), "vornif", "vornif_VornCmds");
    } else {
        // The DDS binding's part of the end is enlisted with its first participant.
        dov::kiv::QemFactory().getPublisher<Sample>(late.topic, {}, {});
    }
    // Runs the static's destructor and gives the status the test expects; a plain return would
    // leave the status to gtest.
    std::exit(ENDED);
}

// Each line is a part of the output to be found, cut off after the URI's scheme so that the rest
// of the address does not matter.
struct Refusals {
    Binding binding;
    std::vector<const char*> lines;
};

class MakingOnceTheEndBegan : public ::testing::TestWithParam<Refusals> {};

TEST_P(MakingOnceTheEndBegan, IsRefusedSayingWhy) {
    const auto ending = runScene("MakingOnceTheEndBegan",
                                 {std::string("VORN_END_BINDING=") + bindingName(GetParam().binding)},
                                 patient(std::chrono::milliseconds(30000)));
    ASSERT_TRUE(ending.exited && ending.status == ENDED) << describe(ending);
    EXPECT_FALSE(sanitizerReport(ending.output)) << ending.output;
    for (const char* refusal : GetParam().lines) {
        EXPECT_NE(ending.output.find(refusal), std::string::npos) << refusal << " in\n" << ending.output;
    }
    // Searches the whole output, so a match from the scene's set-up fails the test too.
    EXPECT_EQ(ending.output.find("qem.kiv"), std::string::npos) << ending.output;
}

// DDS lists no client, server or registration, matching the attempts the destructor skips. The
// binding's name alone names each instance, so a second entry for one binding would clash.
INSTANTIATE_TEST_SUITE_P(
    Bindings, MakingOnceTheEndBegan,
    ::testing::Values(
        Refusals{Binding::zpb,
                 {"instance: The process is ending: no middleware instance. Uri: zpb.ps://",
                  "publisher: The process is ending: no publisher. Uri: zpb.ps://",
                  "subscriber: The process is ending: no subscriber. Uri: zpb.ps://",
                  "mrv subscriber: The process is ending: no most-recent-value subscriber. Uri: zpb.ps://",
                  "client: The process is ending: no client. Uri: zpb.rr://",
                  "server: The process is ending: no server. Uri: zpb.rr://",
                  "registration: The process is ending: no service registration. Service: VornCmds on tcp://"}},
        Refusals{Binding::dds,
                 {"instance: The process is ending: no middleware instance. Uri: dds.ps://",
                  "publisher: The process is ending: no domain participant. Uri: dds.ps://",
                  "subscriber: The process is ending: no domain participant. Uri: dds.ps://",
                  "mrv subscriber: The process is ending: no domain participant. Uri: dds.ps://"}}),
    [](const ::testing::TestParamInfo<Refusals>& info) { return std::string(bindingName(info.param.binding)); });

} // namespace
} // namespace vorn_test::end
