// How many zpb subscribers and clients one process holds: as many as its descriptors allow.
// Once they are spent, the next entity is refused at once with a KivException that says so
// and names the limit, and the entities made before it go on working.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/ApplyParamsArgs.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <dirent.h>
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
#include <string>
#include <thread>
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

// What a scene of the table below makes, and how it shows that what it made works.
struct Kind {
    // Before the limit is lowered: what the entities need, whose descriptors are not theirs.
    std::function<void()> setUp;
    // The n-th entity, held by the returned value; throws what the factory throws.
    std::function<std::shared_ptr<void>(int n)> make;
    // Whether every entity held works.
    std::function<bool(const std::vector<std::shared_ptr<void>>&)> work;
};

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
                    }};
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
                    }};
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
                    return vorn_test::eventually([&] {
                        publisher->publish(*sampleOf(*publisher, "s"), 1000ms);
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
                }};
}

// Entities of one kind are made, with only a few dozen descriptors left to the process, until
// one is refused.
TEST(DISABLED_Scene, SpendTheDescriptors) {
    const Kind kind = kindNamed(std::getenv("VORN_BUDGET_KIND"));
    kind.setUp();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(openDescriptors() + 80);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::shared_ptr<void>> made;
    std::string refusal;
    std::chrono::milliseconds took{};
    for (int n = 0; n < 200 && refusal.empty(); ++n) {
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
    EXPECT_TRUE(kind.work(made));

    // What is refused keeps nothing, however often it is tried: once entities go, others take
    // their place, as soon as ZeroMQ has closed on its own threads what those that went took.
    // The connections still being accepted when the last entity was made may have taken some
    // of what the runtime keeps free: half of the entities go to make room for one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            made.push_back(kind.make(static_cast<int>(made.size())));
        } catch (const dov::kiv::KivException&) {
        }
    }
    made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(made.size() / 2));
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

// A publisher and a server go while the process has no descriptor left, then the process ends.
TEST(DISABLED_Scene, CloseEndpointsWithTheDescriptorsSpent) {
    const dov::kiv::QemFactory factory;
    const int publisherPort = nextPort();
    const int serverPort = nextPort();
    auto publisher = factory.getPublisher<Sample>(topicUri(publisherPort, "close"), {}, {});
    auto server = factory.getServer("zpb.rr://127.0.0.1:" + std::to_string(serverPort), {});
    std::vector<int> spent;
    for (int descriptor = eventfd(0, EFD_CLOEXEC); descriptor >= 0; descriptor = eventfd(0, EFD_CLOEXEC)) {
        spent.push_back(descriptor);
    }
    publisher->close();
    server.reset();
    for (const int descriptor : spent) {
        close(descriptor);
    }
    // The endpoints are given back, also when their release could not be watched.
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

// The processor time the whole process has used.
std::chrono::milliseconds processorTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                                 std::chrono::nanoseconds(now.tv_nsec));
}

// A process at its limit: subscribers of a publisher of the process made until one is refused,
// every descriptor left spent, and a peer's connection waiting to be accepted by the publisher.
// Nothing of the process tries again and again meanwhile to take a descriptor it cannot have.
TEST(DISABLED_Scene, WaitAtTheLimit) {
    const dov::kiv::QemFactory factory;
    const int port = nextPort();
    auto publisher = factory.getPublisher<Sample>(topicUri(port, "limit"), {}, {});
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
    // The connections of the subscribers made settle first.
    std::this_thread::sleep_for(500ms);
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    std::vector<int> spent;
    for (int descriptor = eventfd(0, EFD_CLOEXEC); descriptor >= 0; descriptor = eventfd(0, EFD_CLOEXEC)) {
        spent.push_back(descriptor);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::this_thread::sleep_for(200ms);
    const auto before = processorTime();
    std::this_thread::sleep_for(2000ms);
    const auto used = processorTime() - before;
    vorn_test::say("processor time at the limit: " + std::to_string(used.count()) + " ms in 2000 ms");
    EXPECT_LT(used.count(), 200);
    close(peer);
    for (const int descriptor : spent) {
        close(descriptor);
    }
}

TEST(SocketBudget, AtTheLimitWithAPeerWaitingToConnectTheProcessStaysIdle) {
#if defined(__SANITIZE_ADDRESS__)
    // As above: the sanitizer needs descriptors of its own.
    GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
    const auto ending = vorn_test::runScene("WaitAtTheLimit", {}, patient(30000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

class DescriptorsSpent : public ::testing::TestWithParam<const char*> {};

TEST_P(DescriptorsSpent, NextEntityIsRefusedAtOnceNamingTheLimitAndTheOthersWork) {
    const auto ending = vorn_test::runScene("SpendTheDescriptors", {std::string("VORN_BUDGET_KIND=") + GetParam()},
                                            patient(60000ms));
    EXPECT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorsSpent,
                         ::testing::Values("subscriber", "most-recent-value subscriber", "client", "publisher"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

} // namespace
