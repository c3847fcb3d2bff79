// Must not compile with -Werror=unused-result: a registration handle that nobody keeps removes
// its listener as soon as the statement ends.

#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/rr/ClientRrEntity.hpp>

void dropThroughTheClientInterface(vornif::VornCmdsSync& client) {
    client.registerConnectionListener([](bool) {});
}

void dropThroughTheMiddlewareInterface(dov::kiv::rr::ClientRrEntity& client) {
    client.registerConnectionListener([](bool) {});
}
