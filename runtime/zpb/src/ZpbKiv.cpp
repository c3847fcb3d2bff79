#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/detail/BindingLoader.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/EntryPoints.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <network/uri.hpp>

#include <google/protobuf/stubs/logging.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>


namespace dov::kiv::zpb::detail {
namespace {

// A making once the process's end has begun: refused, without a record (util::ProcessEnd).
void refuseWhenEnding(const util::ProcessEnd::Pass& work, const char* what, const std::string& uri) {
    if (!work.started()) {
        throw KivException(std::string("The process is ending: no ") + what + ". Uri: " + uri);
    }
}

template <typename EntryPoint>
EntryPoint entryPoint(const std::string& libraryName, const std::string& kind, const std::string& name) {
    return reinterpret_cast<EntryPoint>(dov::kiv::detail::findEntryPoint("zpb", libraryName, kind, name));
}

// What libprotobuf itself reports (malformed input, misuse) goes to the application's log, not
// to stderr behind it.
void logProtobuf(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    // Never destroyed, as the throttle below.
    static const auto& logger = *new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.zpb.protobuf"));
    log4cplus::LogLevel target = log4cplus::ERROR_LOG_LEVEL;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        target = log4cplus::INFO_LOG_LEVEL;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        target = log4cplus::WARN_LOG_LEVEL;
        break;
    case google::protobuf::LOGLEVEL_ERROR:
        target = log4cplus::ERROR_LOG_LEVEL;
        break;
    case google::protobuf::LOGLEVEL_FATAL:
        target = log4cplus::FATAL_LOG_LEVEL;
        break;
    }
    if (!logger.isEnabledFor(target)) {
        return;
    }
    // The parser reports a fault of its input once per message (text fields that are no UTF-8,
    // among them): a peer that sends many such messages is held back like any other, per place
    // in the library that reports. Never destroyed: the library may report during exit.
    static auto* throttle = new util::LogThrottle();
    const std::string kind = std::string(filename != nullptr ? filename : "") + ":" + std::to_string(line);
    std::size_t held = 0;
    if (throttle->admit({}, kind.c_str(), held)) {
        logger.forcedLog(target, message + util::LogThrottle::heldText(held), filename != nullptr ? filename : "",
                         line);
    }
}

// Installed when the runtime is loaded, before any of its threads runs: libprotobuf's handler
// may only be changed at initialisation.
[[maybe_unused]] const bool protobufLogRouted = (google::protobuf::SetLogHandler(&logProtobuf), true);

} // namespace

std::shared_ptr<ZpbKiv> ZpbKiv::self() {
    return std::static_pointer_cast<ZpbKiv>(shared_from_this());
}

Kiv::Properties ZpbKiv::getDefaultProperties() const {
    return {};
}

void* ZpbKiv::createPublisher(const std::string& libraryName, const std::string& name, const std::string& uri,
                              const PsQosList& qos, const Properties& properties) {
    const util::ProcessEnd::Pass work;
    refuseWhenEnding(work, "publisher", uri);
    return entryPoint<PubSubEntryPoint>(libraryName, "Publisher", name)(uri, qos, properties, self());
}

void* ZpbKiv::createSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                               const PsQosList& qos, const Properties& properties) {
    const util::ProcessEnd::Pass work;
    refuseWhenEnding(work, "subscriber", uri);
    return entryPoint<PubSubEntryPoint>(libraryName, "Subscriber", name)(uri, qos, properties, self());
}

void* ZpbKiv::createMrvSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                                  const PsQosList& qos, const Properties& properties) {
    const util::ProcessEnd::Pass work;
    refuseWhenEnding(work, "most-recent-value subscriber", uri);
    return entryPoint<PubSubEntryPoint>(libraryName, "MrvSubscriber", name)(uri, qos, properties, self());
}

void* ZpbKiv::createClient(const std::string& libraryName, const std::string& name, const std::string& uri,
                           const RrQosList& qos, const Properties& properties) {
    const util::ProcessEnd::Pass work;
    refuseWhenEnding(work, "client", uri);
    return entryPoint<ClientEntryPoint>(libraryName, "Client", name)(uri, qos, properties, self());
}

void* ZpbKiv::createDataEntity(const std::string& libraryName, const std::string& name) {
    return entryPoint<DataEntityEntryPoint>(libraryName, "DataEntity", name)();
}

std::shared_ptr<dov::kiv::rr::Server> ZpbKiv::createServer(const std::string& uri, const Properties& properties) {
    const util::ProcessEnd::Pass work;
    refuseWhenEnding(work, "server", uri);
    std::string endpoint;
    try {
        network::uri parsed(uri);
        if (parsed.host().empty() || parsed.port().empty()) {
            throw KivException("Uri " + uri + " lacks host or port");
        }
        checkZpbPort(uri, std::string(parsed.port()));
        endpoint = zpbEndpoint(parsed);
    } catch (const network::uri_syntax_error& e) {
        throw KivException(e.what());
    }
    return m_servers.obtain(endpoint, [&] {
        std::shared_ptr<ZpbKiv> runtime = self();
        auto server = std::make_shared<rr::ZpbServer>(endpoint, runtime, runtime, properties);
        server->start();
        // The application's handle. The runtime's threads hold the server itself for a moment
        // now and then, and its last owner may be one of them: the handle's last owner stops it,
        // so that the endpoint is free once the application has let go, on the thread that let
        // go (unless the server is to be left as it is, see ZpbEntityEnd). The deleter lives on
        // while the registry's weak reference does, which the runtime holds: it lets go of the
        // server and the runtime once it has run.
        return std::shared_ptr<rr::ZpbServer>(server.get(), [server, runtime](rr::ZpbServer*) mutable {
            {
                const ZpbEntityEnd::LettingGo release(*runtime);
                if (!release.keep(server)) {
                    server->stop();
                }
            }
            server.reset();
            runtime.reset();
        });
    });
}

bool ZpbKiv::servesEndpoint(const std::string& endpoint) { return m_servers.serves(endpoint); }

} // namespace dov::kiv::zpb::detail

// The runtime's entry for libkiv: the instance that serves the "zpb.*" schemes.
extern "C" __attribute__((visibility("default"))) void kiv_createRuntime_zpb(std::shared_ptr<dov::kiv::Kiv>* out) {
    *out = dov::kiv::zpb::detail::ZpbKiv::create();
}
