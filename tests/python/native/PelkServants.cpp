// C++ servants of PelkCmds for the Python tests: Python clients call them over zpb, so that
// the Python client classes meet a servant that is not written in Python.

#include <PelkifZpbCommandCases.hpp>

#include <pelkif/PelkException.hpp>

#include <dov/kiv/rr/Server.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

using EchoServant = zpb_commands::CommandCase<pelkif::PelkCmds>::EchoServant;
using LaterEchoServant = zpb_commands::CommandCase<pelkif::PelkCmds>::LaterEchoServant;

// Every command answers with its name and what the servant read of its argument.
void registerEcho(dov::kiv::rr::Server& server, const std::string& service, bool synchronous) {
    if (synchronous) {
        server.registerService(service, std::make_shared<EchoServant>(), "pelkif", "pelkif_PelkCmds");
    } else {
        server.registerService(service, std::make_shared<LaterEchoServant>(), "pelkif",
                               "pelkif_AsyncPelkCmds");
    }
}

// Every command fails with PelkException(desc, code).
void registerFailing(dov::kiv::rr::Server& server, const std::string& service, const std::string& desc,
                     std::int32_t code) {
    auto servant = std::make_shared<EchoServant>(
        [desc, code](const std::string&, const std::string&) -> std::string {
            throw pelkif::PelkException(desc, code);
        });
    server.registerService(service, servant, "pelkif", "pelkif_PelkCmds");
}

} // namespace

PYBIND11_MODULE(PelkServants, m) {
    py::module_::import("pykivcpp");
    m.def("registerEcho", &registerEcho);
    m.def("registerFailing", &registerFailing);
}
