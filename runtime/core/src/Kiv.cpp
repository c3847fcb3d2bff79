#include <dov/kiv/Kiv.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/detail/BindingLoader.hpp>
#include <dov/kiv/rr/ServerContext.hpp>
#include <dov/kiv/util/Logging.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <network/uri.hpp>

#include <map>
#include <mutex>

namespace dov::kiv {
namespace rr {
thread_local std::unique_ptr<ServerContextBase> ServerContextProvider::instance;
}

namespace {

// The instance of each binding, while it lives, with when it was made: a forked child makes
// instances of its own, since the threads of the parent's stayed in the parent.
struct Instance {
    std::weak_ptr<Kiv> instance;
    util::ForkStamp made;
};

struct Instances {
    std::mutex mutex;
    std::map<std::string, Instance> instances;
};

// Entry point every runtime library exports: extern "C" void kiv_createRuntime_<binding>(
// std::shared_ptr<dov::kiv::Kiv>* out).
using CreateRuntime = void (*)(std::shared_ptr<Kiv>*);

// The binding is the scheme up to its first dot: "zpb.ps" and "zpb.rr" are served by "zpb".
std::string bindingOfUri(const std::string& text) {
    std::string scheme;
    try {
        scheme = network::uri(text).scheme();
    } catch (const network::uri_syntax_error& e) {
        throw KivException(e.what());
    }
    const std::string binding = scheme.substr(0, scheme.find('.'));
    if (binding.empty()) {
        throw KivException("Uri " + text + " has no middleware scheme");
    }
    return binding;
}

} // namespace

std::shared_ptr<Kiv> Kiv::getInstance(const std::string& uri) {
    const util::ProcessEnd::Pass work;
    if (!work.started()) {
        throw KivException("The process is ending: no middleware instance. Uri: " + uri);
    }
    // The first thing an application asks of the runtime: from here on the runtime logs, and
    // an application that configured no logging (every Python program) gets the default.
    util::configureLoggingOnce();
    util::ProcessEnd::arm();
    const std::string binding = bindingOfUri(uri);
    // Never destroyed: a thread may ask for an instance while the exit handlers run.
    static auto* const known = new Instances;
    std::lock_guard<std::mutex> lock(known->mutex);
    auto& instances = known->instances;
    if (auto& entry = instances[binding]; !entry.made.inherited()) {
        if (auto existing = entry.instance.lock()) {
            return existing;
        }
    }
    auto create = reinterpret_cast<CreateRuntime>(detail::findRuntimeSymbol(binding, "kiv_createRuntime_" + binding));
    std::shared_ptr<Kiv> instance;
    create(&instance);
    if (!instance) {
        throw KivException("Runtime libkiv-" + binding + ".so created no instance");
    }
    instances[binding] = Instance{instance, util::ForkStamp()};
    return instance;
}

} // namespace dov::kiv
