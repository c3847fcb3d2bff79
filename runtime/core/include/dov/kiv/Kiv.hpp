#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv {

namespace ps::qos {
class QoS;
}
namespace rr::qos {
class QoS;
}
namespace rr {
class Server;
}

// A middleware instance: serves the URIs of one binding (for example every "zpb.ps" and
// "zpb.rr" URI) and creates entities of interface types by loading that binding's library
// for the type's module and calling the library's exported factory for the type.
//
// The create operations return the new object as an untyped pointer to the interface the
// entry point returns (Publisher<T>, Subscriber<T>, MrvSubscriber<T>, the client interface
// or T itself); the caller takes ownership. QemFactory restores the type.
class Kiv : public std::enable_shared_from_this<Kiv> {
public:
    using Properties = std::map<std::string, std::string>;
    using PsQosList = std::vector<std::shared_ptr<ps::qos::QoS>>;
    using RrQosList = std::vector<std::shared_ptr<rr::qos::QoS>>;

    virtual ~Kiv() = default;

    virtual Properties getDefaultProperties() const = 0;

    virtual void* createPublisher(const std::string& libraryName, const std::string& name,
                                  const std::string& uri, const PsQosList& qos,
                                  const Properties& properties) = 0;
    virtual void* createSubscriber(const std::string& libraryName, const std::string& name,
                                   const std::string& uri, const PsQosList& qos,
                                   const Properties& properties) = 0;
    virtual void* createMrvSubscriber(const std::string& libraryName, const std::string& name,
                                      const std::string& uri, const PsQosList& qos,
                                      const Properties& properties) = 0;
    virtual void* createClient(const std::string& libraryName, const std::string& name,
                               const std::string& uri, const RrQosList& qos,
                               const Properties& properties) = 0;
    virtual void* createDataEntity(const std::string& libraryName, const std::string& name) = 0;
    // A server that serves the services registered with it under the URI's endpoint.
    virtual std::shared_ptr<rr::Server> createServer(const std::string& uri,
                                                     const Properties& properties) = 0;

    // The binding this instance serves, as it appears in library and entry point names
    // ("zpb", "dds").
    virtual std::string binding() const = 0;

    // The instance serving the URI's scheme, shared by every caller while anyone holds it.
    // Throws KivException for a URI without a known scheme or whose runtime cannot be loaded.
    static std::shared_ptr<Kiv> getInstance(const std::string& uri);

protected:
    Kiv() = default;
    Kiv(const Kiv&) = delete;
    Kiv& operator=(const Kiv&) = delete;
};

} // namespace dov::kiv
