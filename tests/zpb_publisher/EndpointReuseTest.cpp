// A zpb publisher's endpoint is given back when its last publisher is dropped or closed, before
// that returns, so that an application that makes the publisher again gets the endpoint at
// once; an endpoint that cannot be bound fails the publisher or server at once, with the cause.

#include <Patience.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <vornif/vornif.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <ostream>
#include <string>

namespace zpbpublishertest {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a plain TCP socket, set up as ZeroMQ sets up its own, can listen on the port now.
bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

// Makes the entity of a URI (on "127.0.0.1:<port>") and lets it go, closed first in the odd
// cycles where the entity can be closed.
struct ChurnCase {
    const char* name;
    std::function<void(const std::string& authority, int cycle)> makeAndDrop;
};

void PrintTo(const ChurnCase& value, std::ostream* os) { *os << value.name; }

class EndpointReuse : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(EndpointReuse, MadeAndDroppedOnOneUriGetsItsEndpointEveryTime) {
    const int port = 42460;
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    // The runtime lives on between the cycles, as it does in an application with other entities.
    const auto runtime = dov::kiv::QemFactory().getKiv("zpb.rr://" + authority);
    for (int cycle = 0; cycle < 500; ++cycle) {
        try {
            GetParam().makeAndDrop(authority, cycle);
        } catch (const std::exception& e) {
            FAIL() << "cycle " << cycle << ": " << e.what();
        }
    }
    EXPECT_TRUE(portFree(port));
}

INSTANTIATE_TEST_SUITE_P(
    Binders, EndpointReuse,
    ::testing::Values(ChurnCase{"Publisher",
                                [](const std::string& authority, int cycle) {
                                    auto publisher = dov::kiv::QemFactory().getPublisher<vornif::TelFunction>(
                                        "zpb.ps://" + authority + "/churn/tel", {}, {});
                                    if (cycle % 2 == 1) {
                                        publisher->close();
                                    }
                                }},
                      ChurnCase{"Server",
                                [](const std::string& authority, int) {
                                    const std::string uri = "zpb.rr://" + authority;
                                    dov::kiv::QemFactory().getKiv(uri)->createServer(uri, {});
                                }}),
    [](const ::testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

// A process of its own that holds a port while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        m_child = ::fork();
        if (m_child == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const char held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0
                                  ? 'y'
                                  : 'n';
            [[maybe_unused]] const auto written = ::write(ready[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 'n';
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(held, 'y');
    }
    ~PortHolder() {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    pid_t m_child = -1;
};

struct BinderCase {
    const char* name;
    std::function<void(const std::string& authority)> make;
};

void PrintTo(const BinderCase& value, std::ostream* os) { *os << value.name; }

class RefusedBind : public ::testing::TestWithParam<BinderCase> {};

TEST_P(RefusedBind, FailsAtOnceWithItsCause) {
    const int port = 42461;
    PortHolder holder(port);
    const auto start = Clock::now();
    try {
        GetParam().make("127.0.0.1:" + std::to_string(port));
        FAIL() << "made on a port another process holds";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_NE(std::string(e.what()).find("tcp://127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, vorn_test::patient(std::chrono::milliseconds(1000)));
}

INSTANTIATE_TEST_SUITE_P(
    Binders, RefusedBind,
    ::testing::Values(BinderCase{"Publisher",
                                 [](const std::string& authority) {
                                     dov::kiv::QemFactory().getPublisher<vornif::TelFunction>(
                                         "zpb.ps://" + authority + "/held/tel", {}, {});
                                 }},
                      BinderCase{"Server",
                                 [](const std::string& authority) {
                                     const std::string uri = "zpb.rr://" + authority;
                                     dov::kiv::QemFactory().getKiv(uri)->createServer(uri, {});
                                 }}),
    [](const ::testing::TestParamInfo<BinderCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zpbpublishertest
