// The binding against an independent DDS implementation: a peer process built on Eclipse
// Cyclone DDS from a hand-written IDL (cyclone_peer.c) reads what the binding's publisher
// writes in XCDR2, and writes what the binding's subscriber and most-recent-value subscriber
// read; Cyclone writes and reads the interfaces' appendable types in XCDR2 alone. Both sides
// find each other by unicast on loopback: the binding's participant through a Fast DDS
// participant profile (unicast.xml), the peer through its own configuration (cyclone.xml).
// Each side checks the values both agree on, member by member.

#include <vornif/BlockArgs.hpp>
#include <vornif/NetworkStreamStats.hpp>
#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornNetworkPerformanceTel.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <Patience.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// ---- the values both sides agree on (cyclone_peer.c states them again)

namespace vorn::test::interop {

struct GuidingCase {
    using I = vornif::StartGuidingArgs;
    static constexpr const char* name = "StartGuidingArgs";

    static void fill(I& value) {
        value.setCamera(vorntypes::WFS_GP2);
        value.setForce(true);
    }

    static void expectAgreed(const I& got) {
        EXPECT_EQ(got.getCamera(), vorntypes::WFS_GP2);
        EXPECT_TRUE(got.getForce());
    }
};

struct BlockCase {
    using I = vornif::BlockArgs;
    static constexpr const char* name = "BlockArgs";
    static constexpr std::array<uint32_t, 5> values{7u, 0u, 4294967295u, 65536u, 123456789u};

    static void fill(I& value) {
        value.setBlockName("m4/tip-tilt switch");
        value.setValues(dov::kiv::shared_vector<const uint32_t>(values.begin(), values.end()));
    }

    static void expectAgreed(const I& got) {
        EXPECT_EQ(got.getBlockName(), "m4/tip-tilt switch");
        const auto gotValues = got.getValues();
        ASSERT_EQ(gotValues.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(gotValues[i], values[i]) << "values[" << i << "]";
        }
    }
};

struct NetworkCase {
    using I = vornif::VornNetworkPerformanceTel;
    static constexpr const char* name = "VornNetworkPerformanceTel";
    using Getter = std::shared_ptr<vornif::NetworkStreamStats> (I::*)() const;
    // The eighteen streams in declaration order.
    static constexpr std::array<Getter, 18> streams{
        &I::getM4_input_stream,      &I::getM4_output_stream,      &I::getM5_input_stream,
        &I::getM5_output_stream,     &I::getMs_output_stream,      &I::getPds_img_input_stream,
        &I::getPds_wfs_input_stream, &I::getGp1_img_input_stream,  &I::getGp2_img_input_stream,
        &I::getGp3_img_input_stream, &I::getGp1_wfs_input_stream,  &I::getGp2_wfs_input_stream,
        &I::getGp3_wfs_input_stream, &I::getPfs_input_stream,      &I::getPfs_output_stream,
        &I::getIns_aowfc_input_stream, &I::getIns_aowfc_output_stream, &I::getWx_sim_input_stream};

    static bool transit(uint32_t i) { return i % 3 != 0; }
    static uint32_t valid(uint32_t i) { return 1000003u * (i + 1); }
    static uint32_t invalid(uint32_t i) { return 17u + i; }
    static float period(uint32_t i) { return 0.125f * static_cast<float>(i + 1) + 0.5f; }

    static void fill(I& value) {
        value.setQuality(true);
        value.setSim(false);
        for (uint32_t i = 0; i < streams.size(); ++i) {
            const auto stream = (value.*streams[i])();
            stream->setData_transit(transit(i));
            stream->setValid_packets(valid(i));
            stream->setInvalid_packets(invalid(i));
            stream->setPeriod(period(i));
        }
    }

    static void expectAgreed(const I& got) {
        EXPECT_TRUE(got.getQuality());
        EXPECT_FALSE(got.getSim());
        for (uint32_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            const auto stream = (got.*streams[i])();
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(stream->getData_transit(), transit(i));
            EXPECT_EQ(stream->getValid_packets(), valid(i));
            EXPECT_EQ(stream->getInvalid_packets(), invalid(i));
            EXPECT_EQ(stream->getPeriod(), period(i));
        }
    }
};

} // namespace vorn::test::interop

namespace {

using namespace vorn::test::interop;
using namespace std::chrono_literals;
using vorn_test::patient;

// Any domain serves: every test runs in a network namespace of its own.
constexpr int kDomain = 17;

// ---- the peer process

// One run of cyclone_peer with its standard output in a pipe; killed and reaped when dropped
// before it ends.
class Peer {
public:
    Peer(const char* mode, const std::string& topic, const char* type, std::chrono::seconds limit) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        m_output = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "CYCLONEDDS_URI=", 15) != 0) {
                env.emplace_back(*entry);
            }
        }
        env.emplace_back(std::string("CYCLONEDDS_URI=file://") + VORN_CYCLONE_CONFIG);
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args{VORN_CYCLONE_PEER, mode, std::to_string(kDomain), topic, type,
                                      std::to_string(limit.count())};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, VORN_CYCLONE_PEER, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(m_output);
            throw std::runtime_error(std::string("cyclone_peer does not start: ") + std::strerror(rc));
        }
    }

    ~Peer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // True once the peer has ended; its exit status is then in status().
    bool ended() {
        if (m_pid <= 0) {
            return true;
        }
        int raw = 0;
        if (::waitpid(m_pid, &raw, WNOHANG) != m_pid) {
            return false;
        }
        m_pid = 0;
        m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    // Asks the peer to end and waits for it.
    int stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            vorn_test::eventually([this] { return ended(); }, patient(10000ms));
        }
        return m_status;
    }

    int status() const { return m_status; }

    // What the peer printed, once it has ended.
    std::string output() {
        if (m_pid > 0) {
            return "(the peer still runs)";
        }
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_output, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    pid_t m_pid = 0;
    int m_output = -1;
    int m_status = -1;
};

// ---- the tests

const dov::kiv::Kiv::Properties kUnicast{{"dds.qos.profile.file", VORN_INTEROP_PROFILE}};

template <typename Case>
class CyclonePeer : public ::testing::Test {
protected:
    using I = typename Case::I;

    std::string topic() const { return std::string("interop_") + Case::name; }
    std::string uri() const { return "dds.ps://" + std::to_string(kDomain) + "/" + topic(); }

    dov::kiv::QemFactory factory;
};

using Cases = ::testing::Types<GuidingCase, BlockCase, NetworkCase>;
TYPED_TEST_SUITE(CyclonePeer, Cases);

TYPED_TEST(CyclonePeer, ReadsWhatTheBindingWritesInXcdr2) {
    auto properties = kUnicast;
    properties["dds.dataRepresentation"] = "XCDR2";
    auto publisher = this->factory.template getPublisher<typename TestFixture::I>(this->uri(), {}, properties);
    auto value = publisher->createDataEntity();
    TypeParam::fill(*value);

    Peer peer("read", this->topic(), TypeParam::name, patient(20s));
    // A volatile writer sends nothing to a reader it has not matched yet: published until the
    // peer has read.
    while (!peer.ended()) {
        publisher->publish(*value, 0ms);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(peer.status(), 0) << peer.output();
}

TYPED_TEST(CyclonePeer, WritesWhatTheBindingsSubscribersRead) {
    using I = typename TestFixture::I;
    auto subscriber = this->factory.template getSubscriber<I>(this->uri(), {}, kUnicast);
    auto mrv = this->factory.template getMrvSubscriber<I>(this->uri(), {}, kUnicast);

    Peer peer("write", this->topic(), TypeParam::name, patient(30s));
    std::vector<std::shared_ptr<I>> read;
    std::vector<std::shared_ptr<I>> latest;
    const bool both = vorn_test::eventually(
        [&] {
            if (read.empty()) {
                read = subscriber->read(0);
            }
            if (latest.empty()) {
                latest = mrv->readMostRecent(0ms);
            }
            return (!read.empty() && !latest.empty()) || peer.ended();
        },
        patient(20000ms));
    EXPECT_EQ(peer.stop(), 0) << peer.output();
    ASSERT_TRUE(both) << "nothing read from the peer";
    ASSERT_FALSE(read.empty()) << "the subscriber read nothing";
    ASSERT_FALSE(latest.empty()) << "the most-recent-value subscriber read nothing";
    {
        SCOPED_TRACE("subscriber");
        TypeParam::expectAgreed(*read.front());
    }
    {
        SCOPED_TRACE("most-recent-value subscriber");
        TypeParam::expectAgreed(*latest.front());
    }
}

} // namespace
