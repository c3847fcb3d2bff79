// Entry points of a small binding, as a generated zpb binding library exports them.
#include "KivTestTypes.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/EntryPoints.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <zpb.pb.h>

#include <zmq.hpp>

#include <string>

namespace {

using dov::kiv::zpb::detail::rr::ZpbRrEntity;
using dov::kiv::zpb::detail::rr::ZpbServer;

// Answers every request with its payload reversed, as a completed reply.
class EchoEntity : public ZpbRrEntity {
public:
    // The server is kept as a plain pointer and not owned, so it must outlive every request this
    // entity handles.
    EchoEntity(ZpbServer* server, std::string name) : m_server(server), m_name(std::move(name)) {}

    // A request whose payload cannot be read is dropped without a reply. Otherwise the answer goes
    // out on the socket the request came from, with the route, topic frame and reply header taken
    // from the routing.
    void processRequest(dov::kiv::zpb::detail::MessageReader& request,
                        const dov::kiv::zpb::detail::rr::Routing& routing) override {
        if (request.readPayload() != dov::kiv::zpb::detail::ReadResult::READ) {
            return;
        }
        // Copied into one string so that both reverse iterators walk the same buffer; a payload of
        // "abc" is answered with "cba".
        const std::string payload = request.payload().to_string();
        m_server->sendReply(request.socket(), routing.route, routing.topicFrame, routing.replyHeader,
                            std::string(payload.rbegin(), payload.rend()));
    }
    std::string serviceName() const override { return m_name; }

private:
    ZpbServer* m_server;
    std::string m_name;
};

} // namespace

extern "C" {

// The caller gets a heap object behind an untyped pointer and has to turn it back into a
// kivtest::Sample before deleting it.
void* generated_zpb_DataEntity_kivtest_Sample() {
    return new kivtest::Sample{"kivtest sample"};
}

void generated_zpb_Server_registerService_kivtest_Echo(ZpbServer* server,
                                                       const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                                                       const std::string& serviceName,
                                                       const dov::kiv::Kiv::Properties&,
                                                       const std::shared_ptr<dov::kiv::Kiv>&) {
    // Checked before anything is registered, so a null servant leaves the server as it was. Any
    // other servant will do, since EchoEntity makes the answers itself.
    if (!servant) {
        throw dov::kiv::KivException("Invalid service implementation. Should be: ::kivtest::Echo");
    }
    std::shared_ptr<ZpbRrEntity> entity = std::make_shared<EchoEntity>(server, serviceName);
    server->registerService(serviceName, entity);
}

}
