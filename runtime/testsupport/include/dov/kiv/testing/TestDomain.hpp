#pragma once

#include <dov/kiv/Kiv.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace eprosima::fastdds::dds {
class DomainParticipant;
}

namespace dov::kiv::dds::detail {
class DdsKiv;
}

namespace dov::kiv::testing {

// A DDS domain of the test's own: an id drawn from the process id, so that tests running at
// the same time do not discover each other, and participants that talk over UDPv4 on
// loopback only (no shared-memory transport, so nothing is left in /dev/shm).
class TestDomain {
public:
    TestDomain();

    uint32_t id() const { return m_id; }
    // "dds.ps://<id>/<topic>"
    std::string uri(const std::string& topic) const;
    // The runtime's participant of this domain.
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant(const Kiv::Properties& properties = {});
    const std::shared_ptr<dov::kiv::dds::detail::DdsKiv>& kiv() const { return m_kiv; }

private:
    uint32_t m_id;
    std::shared_ptr<dov::kiv::dds::detail::DdsKiv> m_kiv;
};

// Makes the participants that Fast DDS creates with default QoS from now on use UDPv4 on
// 127.0.0.1 alone, with discovery by unicast to loopback.
void useLoopbackTransport();

} // namespace dov::kiv::testing
