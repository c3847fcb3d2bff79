// How many zpb entities one process holds: as many as its descriptors allow. Once they are
// spent, the next entity is refused at once with a KivException that says so and names the
// limit, the entities made before it go on working, and the process stays idle, however others
// knock at its endpoints. A closed entity gives its descriptors back, and an idle publisher keeps
// nothing for the subscribers that left.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/ApplyParamsArgs.hpp>

#include <LogRecords.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn_test::patient;
using zpb_commands::nextPort;
using zpb_commands::patientReplyTime;
using Sample = vornif::ApplyParamsArgs;
using Service = zpb_commands::Loopback<zpb_commands::CommandCase<vornif::VornCmds>>;
using EchoServant = zpb_commands::CommandCase<vornif::VornCmds>::EchoServant;

std::string topicUri(int port, const std::string& topic) {
    return "zpb.ps://127.0.0.1:" + std::to_string(port) + "/budget/" + topic;
}

std::shared_ptr<Sample> sampleOf(dov::kiv::ps::Publisher<Sample>& publisher, const std::string& target) {
    auto sample = std::shared_ptr<Sample>(publisher.createDataEntity());
    sample->setTarget(target);
    sample->setReset(false);
    return sample;
}

int openDescriptors() {
    int count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr) {
            ++count;
        }
        closedir(directory);
    }
    // ".", ".." and the directory's own descriptor.
    return count - 3;
}

// Raises the soft limit on descriptors to `wanted`, as an application of that many entities
// does; false when the hard limit does not allow it.
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)) {
        return false;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return true;
    }
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Each subscriber and client takes a few descriptors at either end of its connection, all in
// this one process: far more than the soft limit that many systems start a process with (1024).
TEST(SocketBudget, ThousandSubscribersAndTwoHundredClientsWorkInOneProcess) {
    constexpr int SUBSCRIBERS = 1000;
    constexpr int CLIENTS = 200;
    constexpr int TOPICS = 10;
    if (!raiseDescriptorLimit(8192)) {
        GTEST_SKIP() << "the hard limit on descriptors is below 8192";
    }
    const dov::kiv::QemFactory factory;
    const int port = nextPort();
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        subscribers.push_back(factory.getSubscriber<Sample>(topicUri(port, std::to_string(i % TOPICS)), {}, {}));
    }
    std::vector<std::unique_ptr<dov::kiv::ps::Publisher<Sample>>> publishers;
    for (int topic = 0; topic < TOPICS; ++topic) {
        publishers.push_back(factory.getPublisher<Sample>(topicUri(port, std::to_string(topic)), {}, {}));
    }
    Service service(std::make_shared<EchoServant>(), true);
    std::vector<std::unique_ptr<vornif::VornCmdsSync>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(service.client<vornif::VornCmdsSync>(patientReplyTime(5000)));
    }

    // Subscriptions take a moment to reach the publishers: samples go out, a round at a time,
    // until every subscriber has one of its topic.
    std::vector<bool> received(SUBSCRIBERS, false);
    int missing = SUBSCRIBERS;
    const auto giveUp = std::chrono::steady_clock::now() + patient(60000ms);
    while (missing > 0 && std::chrono::steady_clock::now() < giveUp) {
        for (int topic = 0; topic < TOPICS; ++topic) {
            publishers[topic]->publish(*sampleOf(*publishers[topic], std::to_string(topic)), 1000ms);
        }
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < SUBSCRIBERS; ++i) {
            for (const auto& sample : subscribers[i]->read(0)) {
                EXPECT_EQ(sample->getTarget(), std::to_string(i % TOPICS));
                missing -= received[i] ? 0 : 1;
                received[i] = true;
            }
        }
    }
    EXPECT_EQ(missing, 0) << "subscribers received nothing";
    for (const auto& client : clients) {
        EXPECT_EQ(client->Ping(), "Ping()");
    }
}

// What a scene of the tables below makes, and how it shows that what it made works.
struct Kind {
    // Before the limit is lowered: what the entities need, whose descriptors are not theirs.
    std::function<void()> setUp;
    // The n-th entity, held by the returned value; throws what the factory throws.
    std::function<std::shared_ptr<void>(int n)> make;
    // Whether every entity held works.
    std::function<bool(const std::vector<std::shared_ptr<void>>&)> work;
    // Closes an entity, which its holder keeps; a server, which has no close, is let go of.
    std::function<void(std::shared_ptr<void>&)> close;
    // A closed publisher keeps its socket, withdrawn from the runtime, until its last owner lets
    // go of it.
    bool keepsSocketWhileHeld = false;
};

template <typename Entity>
std::function<void(std::shared_ptr<void>&)> closing() {
    return [](std::shared_ptr<void>& entity) { std::static_pointer_cast<Entity>(entity)->close(); };
}

// The kinds of entity, each with its peer made beforehand.
Kind kindNamed(const std::string& name) {
    static const dov::kiv::QemFactory factory;
    static const int port = nextPort();
    if (name == "client") {
        static std::unique_ptr<Service> service;
        return Kind{[] { service = std::make_unique<Service>(std::make_shared<EchoServant>(), true); },
                    [](int) -> std::shared_ptr<void> {
                        return std::shared_ptr<vornif::VornCmdsSync>(
                            service->client<vornif::VornCmdsSync>(patientReplyTime(5000)));
                    },
                    [](const std::vector<std::shared_ptr<void>>& clients) {
                        for (const auto& client : clients) {
                            if (std::static_pointer_cast<vornif::VornCmdsSync>(client)->Ping() != "Ping()") {
                                return false;
                            }
                        }
                        return true;
                    },
                    closing<vornif::VornCmdsSync>()};
    }
    if (name == "publisher") {
        // One endpoint and topic: each publisher beyond the first takes no more than its own socket.
        static std::unique_ptr<dov::kiv::ps::Subscriber<Sample>> subscriber;
        static std::unique_ptr<dov::kiv::ps::Publisher<Sample>> first;
        return Kind{[] {
                        subscriber = factory.getSubscriber<Sample>(topicUri(port, "p"), {}, {});
                        first = factory.getPublisher<Sample>(topicUri(port, "p"), {}, {});
                        vorn_test::eventually([] {
                            first->publish(*sampleOf(*first, "first"), 1000ms);
                            return !subscriber->read(0).empty();
                        });
                    },
                    [](int) -> std::shared_ptr<void> {
                        return std::shared_ptr<dov::kiv::ps::Publisher<Sample>>(
                            factory.getPublisher<Sample>(topicUri(port, "p"), {}, {}));
                    },
                    [](const std::vector<std::shared_ptr<void>>& publishers) {
                        subscriber->read(0);
                        for (std::size_t i = 0; i < publishers.size(); ++i) {
                            auto& publisher = *std::static_pointer_cast<dov::kiv::ps::Publisher<Sample>>(publishers[i]);
                            publisher.publish(*sampleOf(publisher, std::to_string(i)), 1000ms);
                        }
                        std::vector<bool> heard(publishers.size(), false);
                        std::size_t count = 0;
                        vorn_test::eventually([&] {
                            for (const auto& sample : subscriber->read(0)) {
                                const auto i = std::stoul(sample->getTarget());
                                count += heard.at(i) ? 0 : 1;
                                heard.at(i) = true;
                            }
                            return count == publishers.size();
                        });
                        return count == publishers.size();
                    },
                    closing<dov::kiv::ps::Publisher<Sample>>(), true};
    }
    if (name == "publisher on a port of its own") {
        return Kind{[] {},
                    [](int) -> std::shared_ptr<void> {
                        return std::shared_ptr<dov::kiv::ps::Publisher<Sample>>(
                            factory.getPublisher<Sample>(topicUri(nextPort(), "own"), {}, {}));
                    },
                    nullptr, closing<dov::kiv::ps::Publisher<Sample>>(), true};
    }
    if (name == "server") {
        return Kind{[] {},
                    [](int) -> std::shared_ptr<void> {
                        return factory.getServer("zpb.rr://127.0.0.1:" + std::to_string(nextPort()), {});
                    },
                    nullptr, [](std::shared_ptr<void>& server) { server.reset(); }};
    }
    // The subscribers of either kind, fed by one publisher.
    static std::unique_ptr<dov::kiv::ps::Publisher<Sample>> publisher;
    const bool mostRecent = name == "most-recent-value subscriber";
    return Kind{[] { publisher = factory.getPublisher<Sample>(topicUri(port, "s"), {}, {}); },
                [mostRecent](int) -> std::shared_ptr<void> {
                    if (mostRecent) {
                        return std::shared_ptr<dov::kiv::ps::MrvSubscriber<Sample>>(
                            factory.getMrvSubscriber<Sample>(topicUri(port, "s"), {}, {}));
                    }
                    return std::shared_ptr<dov::kiv::ps::Subscriber<Sample>>(
                        factory.getSubscriber<Sample>(topicUri(port, "s"), {}, {}));
                },
                [mostRecent](const std::vector<std::shared_ptr<void>>& subscribers) {
                    std::vector<bool> received(subscribers.size(), false);
                    auto nextPublish = std::chrono::steady_clock::now();
                    return vorn_test::eventually([&] {
                        // The process's subscribers of its publisher share one I/O thread: a
                        // sample every 100 ms leaves it the time to take the last of them in.
                        if (std::chrono::steady_clock::now() >= nextPublish) {
                            publisher->publish(*sampleOf(*publisher, "s"), 1000ms);
                            nextPublish += 100ms;
                        }
                        bool all = true;
                        for (std::size_t i = 0; i < subscribers.size(); ++i) {
                            if (!received[i]) {
                                received[i] =
                                    mostRecent
                                        ? !std::static_pointer_cast<dov::kiv::ps::MrvSubscriber<Sample>>(subscribers[i])
                                               ->readMostRecent(0ms)
                                               .empty()
                                        : !std::static_pointer_cast<dov::kiv::ps::Subscriber<Sample>>(subscribers[i])
                                               ->read(0)
                                               .empty();
                            }
                            all = all && received[i];
                        }
                        return all;
                    });
                },
                mostRecent ? closing<dov::kiv::ps::MrvSubscriber<Sample>>() : closing<dov::kiv::ps::Subscriber<Sample>>()};
}

// Entities of one kind are made back to back until one is refused: with only a few dozen
// descriptors left to the process, or at the soft limit VORN_BUDGET_LIMIT.
TEST(DISABLED_Scene, SpendTheDescriptors) {
    const Kind kind = kindNamed(std::getenv("VORN_BUDGET_KIND"));
    kind.setUp();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string wanted = vorn_test::setting("VORN_BUDGET_LIMIT");
    limit.rlim_cur = wanted.empty() ? static_cast<rlim_t>(openDescriptors() + 80)
                                    : std::min<rlim_t>(std::stoul(wanted), limit.rlim_max);
    ASSERT_GT(limit.rlim_cur, static_cast<rlim_t>(openDescriptors()));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::shared_ptr<void>> made;
    std::string refusal;
    std::chrono::milliseconds took{};
    for (int n = 0; n < 10000 && refusal.empty(); ++n) {
        const auto start = std::chrono::steady_clock::now();
        try {
            made.push_back(kind.make(n));
        } catch (const dov::kiv::KivException& e) {
            refusal = e.what();
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }
    ASSERT_FALSE(refusal.empty()) << made.size() << " made, none refused";
    EXPECT_GE(made.size(), 3u) << refusal;
    // Not after the five seconds an entity waits for its registration.
    EXPECT_LT(took.count(), 2000) << refusal;
    EXPECT_NE(refusal.find("Too many open files"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("limit of " + std::to_string(limit.rlim_cur) + " descriptors"), std::string::npos)
        << refusal;
    vorn_test::say(std::to_string(made.size()) + " made");
    EXPECT_TRUE(kind.work(made));

    // What is refused keeps nothing, however often it is tried: once an entity goes, another
    // takes its place, as soon as ZeroMQ has closed on its own threads what the one that went took.
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            made.push_back(kind.make(static_cast<int>(made.size())));
        } catch (const dov::kiv::KivException&) {
        }
    }
    made.erase(made.begin());
    std::shared_ptr<void> another;
    EXPECT_TRUE(vorn_test::eventually([&] {
        try {
            another = kind.make(static_cast<int>(made.size()));
        } catch (const dov::kiv::KivException&) {
        }
        return another != nullptr;
    }));
    ASSERT_NE(another, nullptr);
    made.push_back(another);
    EXPECT_TRUE(kind.work(made));
}

// A publisher and a server go while the process has no descriptor left, then the process ends;
// nothing of it is logged as an error.
TEST(DISABLED_Scene, CloseEndpointsWithTheDescriptorsSpent) {
    const dov::kiv::QemFactory factory;
    const int publisherPort = nextPort();
    const int serverPort = nextPort();
    auto publisher = factory.getPublisher<Sample>(topicUri(publisherPort, "close"), {}, {});
    auto server = factory.getServer("zpb.rr://127.0.0.1:" + std::to_string(serverPort), {});
    const dov::kiv::testing::LogCapture log("qem.kiv");
    std::vector<int> spent;
    for (int descriptor = eventfd(0, EFD_CLOEXEC); descriptor >= 0; descriptor = eventfd(0, EFD_CLOEXEC)) {
        spent.push_back(descriptor);
    }
    publisher->close();
    server.reset();
    for (const int descriptor : spent) {
        close(descriptor);
    }
    EXPECT_EQ(vorn_test::recordsAtLeast(log, log4cplus::ERROR_LOG_LEVEL), 0u);
    // The endpoints are given back.
    zmq::context_t context;
    for (const int port : {publisherPort, serverPort}) {
        zmq::socket_t socket(context, zmq::socket_type::pub);
        socket.set(zmq::sockopt::linger, 0);
        EXPECT_TRUE(vorn_test::eventually([&] {
            try {
                socket.bind("tcp://127.0.0.1:" + std::to_string(port));
                return true;
            } catch (const zmq::error_t&) {
                return false;
            }
        })) << "port " << port;
    }
}

TEST(SocketBudget, EndpointsClosedWithTheDescriptorsSpentAreGivenBackAndTheProcessEnds) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan, built in with ASan, checks the dynamic type of a call on an object of a type it has
    // not seen yet by reading it through a pipe, which it cannot open with no descriptor left.
    GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
    const auto ending = vorn_test::runScene("CloseEndpointsWithTheDescriptorsSpent", {}, patient(30000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

// Another process knocking at the endpoints of VORN_KNOCK_AT (a list separated by commas): a SUB
// and a DEALER socket at each, VORN_KNOCK_SOCKETS times, which ZeroMQ connects again and again
// while they are refused, for VORN_KNOCK_SECONDS.
TEST(DISABLED_Scene, Knock) {
    // Not the limit of the process that started it.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    zmq::context_t context;
    std::vector<zmq::socket_t> sockets;
    std::istringstream endpoints(vorn_test::setting("VORN_KNOCK_AT"));
    for (std::string endpoint; std::getline(endpoints, endpoint, ',');) {
        for (int i = 0; i < std::stoi(vorn_test::setting("VORN_KNOCK_SOCKETS")); ++i) {
            for (const auto type : {zmq::socket_type::sub, zmq::socket_type::dealer}) {
                sockets.emplace_back(context, type);
                sockets.back().set(zmq::sockopt::linger, 0);
                sockets.back().connect(endpoint);
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(vorn_test::setting("VORN_KNOCK_SECONDS"))));
}

// The processor time the whole process uses in two seconds.
std::chrono::milliseconds processorTimeOfTwoSeconds() {
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    const auto before = now();
    std::this_thread::sleep_for(2000ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - before);
}

// A process at its limit: subscribers of a publisher of the process made until one is refused,
// beside a server. Nothing of the process tries again and again to take a descriptor it cannot
// have: not while it waits, not while another process knocks at its endpoints, and not once
// another thread has taken every descriptor left and a connection of its own waits at the
// publisher too.
TEST(DISABLED_Scene, WaitAtTheLimit) {
    const dov::kiv::QemFactory factory;
    const int port = nextPort();
    auto publisher = factory.getPublisher<Sample>(topicUri(port, "limit"), {}, {});
    const Service service(std::make_shared<EchoServant>(), true);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(openDescriptors() + 80);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
    std::string refusal;
    for (int n = 0; n < 200 && refusal.empty(); ++n) {
        try {
            subscribers.push_back(factory.getSubscriber<Sample>(topicUri(port, "limit"), {}, {}));
        } catch (const dov::kiv::KivException& e) {
            refusal = e.what();
        }
    }
    EXPECT_NE(refusal.find("Too many open files"), std::string::npos) << refusal;
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    // The connections of the subscribers made settle first.
    std::this_thread::sleep_for(500ms);

    const auto idle = processorTimeOfTwoSeconds();
    vorn_test::say("processor time at the limit: " + std::to_string(idle.count()) + " ms in 2000 ms");
    EXPECT_LT(idle.count(), 100);

    const auto knocker = vorn_test::startScene(
        "Knock", {"VORN_KNOCK_AT=tcp://127.0.0.1:" + std::to_string(port) + ",tcp://127.0.0.1:" +
                      std::to_string(service.port()),
                  "VORN_KNOCK_SOCKETS=20", "VORN_KNOCK_SECONDS=8"});
    std::this_thread::sleep_for(1000ms);
    const auto knocked = processorTimeOfTwoSeconds();
    vorn_test::say("while another process knocks: " + std::to_string(knocked.count()) + " ms in 2000 ms");
    EXPECT_LT(knocked.count(), 200);

    std::vector<int> spent;
    for (int descriptor = eventfd(0, EFD_CLOEXEC); descriptor >= 0; descriptor = eventfd(0, EFD_CLOEXEC)) {
        spent.push_back(descriptor);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking: the publisher's door may be closed.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(200ms);
    const auto spentTime = processorTimeOfTwoSeconds();
    vorn_test::say("and every descriptor taken: " + std::to_string(spentTime.count()) + " ms in 2000 ms");
    EXPECT_LT(spentTime.count(), 200);
    close(peer);
    for (const int descriptor : spent) {
        close(descriptor);
    }
    const auto knocking = vorn_test::finishScene(knocker, patient(30000ms));
    EXPECT_TRUE(knocking.exited && knocking.status == 0) << vorn_test::describe(knocking);
}

TEST(SocketBudget, AtTheLimitTheProcessStaysIdleAlsoWhileOthersKnockAndItsDescriptorsAreTaken) {
#if defined(__SANITIZE_ADDRESS__)
    // As above: the sanitizer needs descriptors of its own.
    GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
    const auto ending = vorn_test::runScene("WaitAtTheLimit", {}, patient(60000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

// Which setting, and what it is called in a test's name.
std::string nameOf(const std::string& text) {
    std::string name;
    for (const char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// A kind of entity, and the soft limit of the process that makes them ("" for as many
// descriptors as the process holds and a few dozen more).
class DescriptorsSpent : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(DescriptorsSpent, NextEntityIsRefusedAtOnceNamingTheLimitAndTheOthersWork) {
    const auto [kind, limit] = GetParam();
    const auto ending = vorn_test::runScene(
        "SpendTheDescriptors", {std::string("VORN_BUDGET_KIND=") + kind, std::string("VORN_BUDGET_LIMIT=") + limit},
        patient(120000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorsSpent,
                         ::testing::Combine(::testing::Values("subscriber", "most-recent-value subscriber", "client",
                                                              "publisher"),
                                            ::testing::Values("", "1024")),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info) {
                             const std::string limit = std::get<1>(info.param);
                             return nameOf(std::get<0>(info.param)) + (limit.empty() ? "" : "_AtASoftLimitOf" + limit);
                         });

// Entities of each kind closed (a server, which has no close, let go of) while their holders keep
// them: once ZeroMQ has closed their sockets on its own threads, the process holds no descriptor
// of theirs, but for a closed publisher's own socket, which goes with the publisher.
class ClosedEntities : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosedEntities, GiveEveryDescriptorBack) {
    // The runtime, which the entities share, lives on.
    const auto runtime = dov::kiv::QemFactory().getKiv("zpb.ps://127.0.0.1:1/budget");
    const Kind kind = kindNamed(GetParam());
    kind.setUp();
    // What the first of a kind starts for all of them.
    auto first = kind.make(0);
    kind.close(first);
    first.reset();
    std::this_thread::sleep_for(200ms);
    const int before = openDescriptors();
    std::vector<std::shared_ptr<void>> made;
    for (int n = 0; n < 20; ++n) {
        made.push_back(kind.make(n));
    }
    ASSERT_GE(openDescriptors(), before + 20);
    for (auto& entity : made) {
        kind.close(entity);
    }
    if (kind.keepsSocketWhileHeld) {
        EXPECT_TRUE(vorn_test::eventually([&] { return openDescriptors() <= before + 20; }))
            << openDescriptors() - before << " descriptors held by 20 closed publishers";
        made.clear();
    }
    EXPECT_TRUE(vorn_test::eventually([&] { return openDescriptors() <= before; }))
        << openDescriptors() - before << " descriptors held by 20 closed entities";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedEntities,
                         ::testing::Values("subscriber", "most-recent-value subscriber", "client", "publisher",
                                           "publisher on a port of its own", "server"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return nameOf(info.param); });

// Subscribers of an idle publisher of this process, which publishes nothing meanwhile, come and go
// (VORN_DEPARTING): those of another process, or of this one. Each round makes 200, which stay
// half a second and go. The publisher keeps nothing for those that left.
TEST(DISABLED_Scene, SubscribersComeAndGo) {
    constexpr int SUBSCRIBERS = 200;
    const dov::kiv::QemFactory factory;
    const int port = nextPort();
    auto publisher = factory.getPublisher<Sample>(topicUri(port, "idle"), {}, {});
    const bool ofAnotherProcess = vorn_test::setting("VORN_DEPARTING") == "another process";
    const auto round = [&] {
        if (ofAnotherProcess) {
            const auto ending = vorn_test::runScene(
                "ComeAndGo", {"VORN_COME_TO=tcp://127.0.0.1:" + std::to_string(port),
                              "VORN_COME_COUNT=" + std::to_string(SUBSCRIBERS)},
                patient(30000ms));
            EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
            return;
        }
        std::vector<std::unique_ptr<dov::kiv::ps::Subscriber<Sample>>> subscribers;
        for (int i = 0; i < SUBSCRIBERS; ++i) {
            subscribers.push_back(factory.getSubscriber<Sample>(topicUri(port, "idle"), {}, {}));
        }
        std::this_thread::sleep_for(500ms);
        for (auto& subscriber : subscribers) {
            subscriber->close();
        }
    };
    const auto heap = [] {
        const struct mallinfo2 now = mallinfo2();
        return static_cast<double>(now.uordblks + now.hblkhd);
    };
    // What the allocator and ZeroMQ keep once for so many.
    round();
    std::this_thread::sleep_for(500ms);
    const double before = heap();
    round();
    round();
    std::this_thread::sleep_for(500ms);
    const double kept = (heap() - before) / (2 * SUBSCRIBERS);
    vorn_test::say("heap kept per subscriber that left: " + std::to_string(kept) + " bytes");
    EXPECT_LT(kept, 2048);
}

// In another process: VORN_COME_COUNT subscribers of the idle topic at VORN_COME_TO, plain SUB
// sockets, which stay half a second and go.
TEST(DISABLED_Scene, ComeAndGo) {
    zmq::context_t context;
    const std::string topicFrame =
        dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/budget/idle"));
    std::vector<zmq::socket_t> sockets;
    for (int i = 0; i < std::stoi(vorn_test::setting("VORN_COME_COUNT")); ++i) {
        sockets.emplace_back(context, zmq::socket_type::sub);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().set(zmq::sockopt::subscribe, topicFrame);
        sockets.back().connect(vorn_test::setting("VORN_COME_TO"));
    }
    std::this_thread::sleep_for(500ms);
}

class DepartedSubscribers : public ::testing::TestWithParam<const char*> {};

TEST_P(DepartedSubscribers, LeaveNothingWithAnIdlePublisher) {
    const auto ending = vorn_test::runScene("SubscribersComeAndGo", {std::string("VORN_DEPARTING=") + GetParam()},
                                            patient(120000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Of, DepartedSubscribers, ::testing::Values("another process", "this process"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return nameOf(info.param); });

} // namespace
