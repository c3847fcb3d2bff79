#pragma once

#include <dov/kiv/Kiv.hpp>

#include <memory>
#include <string>

namespace eprosima::fastdds::dds {
class DomainParticipant;
}

namespace dov::kiv::dds::detail {

// The dds middleware instance: serves the "dds.ps" scheme by loading libkiv-dds-<module>
// and calling its generated_dds_<Kind>_<trait name> factories (see EntryPoints.hpp), and
// hands those factories the domain participant of a URI. The DDS bindings carry no
// commands: clients and servers are refused.
class DdsKiv : public Kiv {
public:
    ~DdsKiv() override = default;

    // The data writers' representation, "dds.dataRepresentation": XCDR1.
    Properties getDefaultProperties() const override;
    void* createPublisher(const std::string& libraryName, const std::string& name, const std::string& uri,
                          const PsQosList& qos, const Properties& properties) override;
    void* createSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                           const PsQosList& qos, const Properties& properties) override;
    void* createMrvSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                              const PsQosList& qos, const Properties& properties) override;
    void* createClient(const std::string& libraryName, const std::string& name, const std::string& uri,
                       const RrQosList& qos, const Properties& properties) override;
    void* createDataEntity(const std::string& libraryName, const std::string& name) override;
    std::shared_ptr<dov::kiv::rr::Server> createServer(const std::string& uri, const Properties& properties) override;
    std::string binding() const override { return "dds"; }

    // The participant of the URI's domain: one per domain in the process, shared by every
    // entity on that domain (whichever DdsKiv they came through) and deleted when the last
    // of them lets it go; a failed deletion is logged at ERROR with its return code. Before
    // it is made, the XML QoS profile file named by "dds.qos.profile.file", when the
    // properties hold it, is loaded into Fast DDS (each file once per process). Never null:
    // a URI without a valid domain, a profile file that does not load and a participant
    // Fast DDS refuses are KivExceptions.
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> getDomainParticipant(const std::string& uri,
                                                                                     const Properties& properties);

    static std::shared_ptr<DdsKiv> create();

protected:
    DdsKiv() = default;
};

} // namespace dov::kiv::dds::detail
