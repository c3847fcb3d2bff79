/*
 * Gives a test its own DDS domain id and changes the process-wide default participant QoS to
 * loopback UDP, which participants created afterwards pick up.
 */
#include <dov/kiv/testing/TestDomain.hpp>

#include <dov/kiv/dds/detail/DdsKiv.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/common/Locator.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.hpp>
#include <fastdds/utils/IPLocator.hpp>

#include <unistd.h>

#include <atomic>

namespace dov::kiv::testing {

void useLoopbackTransport() {
    namespace dds = eprosima::fastdds::dds;
    namespace rtps = eprosima::fastdds::rtps;
    auto* factory = dds::DomainParticipantFactory::get_instance();
    dds::DomainParticipantQos qos = factory->get_default_participant_qos();
    // The built-in transports include shared memory, so they are switched off and the UDP one
    // stands alone.
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.clear();
    auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
    udp->interface_allowlist.emplace_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    rtps::Locator_t peer;
    peer.kind = LOCATOR_KIND_UDPv4;
    rtps::IPLocator::setIPv4(peer, 127, 0, 0, 1);
    // Cleared first, so repeated calls leave one peer, not a growing list.
    qos.wire_protocol().builtin.initialPeersList.clear();
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    factory->set_default_participant_qos(qos);
}

TestDomain::TestDomain() : m_kiv(dov::kiv::dds::detail::DdsKiv::create()) {
    // Counts the domains made in this process, each moving the id by 97. With process id 1000 the
    // first gets 1 + 1000 % 232 = 73 and the second 1 + 1097 % 232 = 170.
    static std::atomic<uint32_t> made{0};
    // 1..232; domain 0, the default of other programs, is left alone.
    m_id = 1 + (static_cast<uint32_t>(::getpid()) + 97 * made++) % 232;
    useLoopbackTransport();
}

std::string TestDomain::uri(const std::string& topic) const {
    return "dds.ps://" + std::to_string(m_id) + "/" + topic;
}

std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> TestDomain::participant(const Kiv::Properties& properties) {
    return m_kiv->getDomainParticipant(uri(""), properties);
}

} // namespace dov::kiv::testing
