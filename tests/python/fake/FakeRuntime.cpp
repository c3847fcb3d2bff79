// A middleware runtime for the tests of interfaces that have no binding on this machine
// (WxSimCmds): libkiv-fake, serving URIs of the scheme "fake.rr". Its servers keep their
// servants in the process, and its clients call the servant registered under the URI's
// authority and path directly, on the caller's thread, as a binding would after the
// transport. Data entities of DisturbanceParam keep their members in fields.

#include <wxsimif/AsyncWxSimCmds.hpp>
#include <wxsimif/DisturbanceParam.hpp>
#include <wxsimif/WxSimCmds.hpp>
#include <wxsimif/WxSimCmdsAsync.hpp>
#include <wxsimif/WxSimCmdsSync.hpp>
#include <wxsimif/WxSimException.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/rr/Server.hpp>

#include <network/uri.hpp>

#include <boost/thread/future.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using dov::kiv::Kiv;
using dov::kiv::KivException;

// Joins clients and servants through a process-wide table: an authority leads to a FakeServer, and
// the server's own map leads from a service name to the servant. Clients resolve both steps anew
// at every call, so a client may be made before its server, and its calls fail once the server is
// gone. The table refers to servers weakly; whoever holds the pointer from createServer decides
// how long one lives. Both maps are guarded by mutexes that are released before a servant runs, so
// a servant may itself call back into the runtime.
class Plain : public wxsimif::DisturbanceParam {
public:
    std::unique_ptr<wxsimif::DisturbanceParam> clone() const override { return std::make_unique<Plain>(*this); }
    bool keyEquals(const wxsimif::DisturbanceParam&) const override { return false; }
    std::unique_ptr<wxsimif::DisturbanceParam> cloneKey() const override { return std::make_unique<Plain>(); }
    bool hasKey() const override { return false; }

    std::string getWfDisturbanceFileName() const override { return m_wf; }
    void setWfDisturbanceFileName(const std::string& v) override { m_wf = v; }
    std::string getFieldDisturbanceFileNameGpA() const override { return m_gpA; }
    void setFieldDisturbanceFileNameGpA(const std::string& v) override { m_gpA = v; }
    std::string getFieldDisturbanceFileNameGpB() const override { return m_gpB; }
    void setFieldDisturbanceFileNameGpB(const std::string& v) override { m_gpB = v; }
    std::string getFieldDisturbanceFileNameGpC() const override { return m_gpC; }
    void setFieldDisturbanceFileNameGpC(const std::string& v) override { m_gpC = v; }
    uint32_t getIterations() const override { return m_iterations; }
    void setIterations(uint32_t v) override { m_iterations = v; }

private:
    std::string m_wf, m_gpA, m_gpB, m_gpC;
    uint32_t m_iterations = 0;
};

// Exactly one of the two is set in a stored entry; registerService sees to it, and answer and
// answerLater rely on it. Copies share the servant, so it outlives a call even when its server is
// dropped meanwhile.
struct Registered {
    std::shared_ptr<wxsimif::WxSimCmds> sync;
    std::shared_ptr<wxsimif::AsyncWxSimCmds> async;
};

// Drops one leading slash, so that the name wx given at registration matches the path /wx of a
// client URI; a name without a slash stays as it is.
std::string serviceOf(const std::string& path) {
    return path.rfind('/', 0) == 0 ? path.substr(1) : path;
}

// The servants of one authority. A servant must be of the form its trait name says, as the
// registration entry points of the bindings require; the service name "refused" is refused,
// so that tests see a server that fails.
class FakeServer : public dov::kiv::rr::Server {
public:
    void registerService(const std::string& serviceName, const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                         const std::string& libraryName, const std::string& name) override {
        if (serviceOf(serviceName) == "refused") {
            throw KivException("The fake server refuses the service name refused");
        }
        Registered entry;
        if (libraryName == "wxsimif" && name == "wxsimif_WxSimCmds") {
            entry.sync = std::dynamic_pointer_cast<wxsimif::WxSimCmds>(servant);
        } else if (libraryName == "wxsimif" && name == "wxsimif_AsyncWxSimCmds") {
            entry.async = std::dynamic_pointer_cast<wxsimif::AsyncWxSimCmds>(servant);
        } else {
            throw KivException("Library libkiv-fake-" + libraryName + ".so has no entry point for " + name);
        }
        if (!entry.sync && !entry.async) {
            // A servant of the other form leaves both pointers null after the cast. The first
            // eight characters of the name are wxsimif_, so wxsimif_AsyncWxSimCmds is reported as
            // ::wxsimif::AsyncWxSimCmds.
            throw KivException("Invalid service implementation. Should be: ::wxsimif::" + name.substr(8));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Registering the same name again replaces the earlier servant.
        m_services[serviceOf(serviceName)] = std::move(entry);
    }

    Registered find(const std::string& service) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_services.find(service);
        if (found == m_services.end()) {
            throw KivException("No service " + service + " on this fake server");
        }
        // Returned by value, so the caller uses the servant after the lock is released and a later
        // registration cannot pull it away.
        return found->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Registered> m_services;
};

std::mutex serversMutex;
// Weak, so that a server dropped by its owner frees its authority for createServer.
std::map<std::string, std::weak_ptr<FakeServer>> servers;

// The client half every fake client shares: where its service is and whether it is closed.
class FakeClient : public virtual dov::kiv::rr::ClientRrEntity {
public:
    FakeClient(std::shared_ptr<Kiv> kiv, const network::uri& uri)
        : m_kiv(std::move(kiv)), m_authority(uri.authority()), m_service(serviceOf(uri.path())) {}

    std::shared_ptr<Kiv> getKiv() const override { return m_kiv; }
    void close() override { m_closed = true; }
    boost::future<void> asyncConnect() override { return boost::make_ready_future(); }
    // Reports the connection once, before returning, on the caller's thread. The listener is not
    // stored, so close() does not notify it and the registration has nothing to undo.
    dov::kiv::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        if (listener) {
            listener(true);
        }
        return dov::kiv::rr::ListenerRegistration([] {});
    }

protected:
    // Finds the servant for one call. Failures here are thrown to the caller, also by AsyncClient,
    // because this runs before answerLater enters its try block.
    Registered servant() const {
        if (m_closed) {
            throw dov::kiv::IllegalStateException("the client is closed");
        }
        std::shared_ptr<FakeServer> server;
        {
            std::lock_guard<std::mutex> lock(serversMutex);
            // The shared pointer keeps the server alive for the lookup after serversMutex is
            // released. An unknown authority adds an empty entry, which createServer treats as
            // free.
            server = servers[m_authority].lock();
        }
        if (!server) {
            throw KivException("No fake server at " + m_authority);
        }
        return server->find(m_service);
    }

private:
    std::shared_ptr<Kiv> m_kiv;
    std::string m_authority;
    std::string m_service;
    std::atomic<bool> m_closed{false};
};

// Call is a generic lambda, since it must accept either servant form. For an asynchronous servant
// get() blocks until the answer is there and rethrows what the future holds.
template <typename Call>
std::string answer(const Registered& servant, Call call) {
    return servant.sync ? call(static_cast<wxsimif::WxSimCmds&>(*servant.sync))
                        : call(static_cast<wxsimif::AsyncWxSimCmds&>(*servant.async)).get();
}

// What the servant throws, also an asynchronous one before it returns its future, fails the
// caller's future, as it would after the transport.
template <typename Call>
boost::future<std::string> answerLater(const Registered& servant, Call call) {
    try {
        if (servant.async) {
            // A future that the servant itself fails is passed on unchanged; the handlers below
            // see just what is thrown before it is returned.
            return call(static_cast<wxsimif::AsyncWxSimCmds&>(*servant.async));
        }
        return boost::make_ready_future(call(static_cast<wxsimif::WxSimCmds&>(*servant.sync)));
    } catch (const wxsimif::WxSimException& e) {
        // Caught by its own type so that get() rethrows a WxSimException.
        return boost::make_exceptional_future<std::string>(e);
    } catch (const std::exception& e) {
        // make_exceptional_future stores the static type, and a copy made as std::exception would
        // lose the text; a runtime_error keeps what() but not the original type.
        return boost::make_exceptional_future<std::string>(std::runtime_error(e.what()));
    }
}

class SyncClient : public FakeClient, public wxsimif::WxSimCmdsSync {
public:
    using FakeClient::FakeClient;
    std::string StartDisturbance(const std::shared_ptr<wxsimif::DisturbanceParam>& param) override {
        return answer(servant(), [&](auto& s) { return s.StartDisturbance(param); });
    }
    std::string StopDisturbance() override {
        return answer(servant(), [](auto& s) { return s.StopDisturbance(); });
    }
};

class AsyncClient : public FakeClient, public wxsimif::WxSimCmdsAsync {
public:
    using FakeClient::FakeClient;
    boost::future<std::string> StartDisturbance(const std::shared_ptr<wxsimif::DisturbanceParam>& param) override {
        // Capturing by reference is enough because answerLater makes the call before it returns.
        // The servant receives the caller's own object, not a copy.
        return answerLater(servant(), [&](auto& s) { return s.StartDisturbance(param); });
    }
    boost::future<std::string> StopDisturbance() override {
        return answerLater(servant(), [](auto& s) { return s.StopDisturbance(); });
    }
};

class FakeKiv : public Kiv {
public:
    Properties getDefaultProperties() const override { return {}; }

    void* createPublisher(const std::string&, const std::string& name, const std::string&, const PsQosList&,
                          const Properties&) override {
        throw KivException("The fake runtime has no publisher of " + name);
    }
    void* createSubscriber(const std::string&, const std::string& name, const std::string&, const PsQosList&,
                           const Properties&) override {
        throw KivException("The fake runtime has no subscriber of " + name);
    }
    void* createMrvSubscriber(const std::string&, const std::string& name, const std::string&, const PsQosList&,
                              const Properties&) override {
        throw KivException("The fake runtime has no subscriber of " + name);
    }

    // The path "/none" stands for a binding that makes no client.
    void* createClient(const std::string& libraryName, const std::string& name, const std::string& uri,
                       const RrQosList&, const Properties&) override {
        const network::uri parsed(uri);
        if (parsed.path() == "/none") {
            return nullptr;
        }
        if (libraryName == "wxsimif" && name == "wxsimif_WxSimCmdsSync") {
            // The void pointer must hold the address of the interface part, which need not be that
            // of the whole object, so the receiver has to cast back to exactly WxSimCmdsSync. It
            // also has to take over the object, as nothing here deletes it. shared_from_this
            // requires that a shared_ptr owns the runtime, as kiv_createRuntime_fake arranges.
            return static_cast<wxsimif::WxSimCmdsSync*>(new SyncClient(shared_from_this(), parsed));
        }
        if (libraryName == "wxsimif" && name == "wxsimif_WxSimCmdsAsync") {
            return static_cast<wxsimif::WxSimCmdsAsync*>(new AsyncClient(shared_from_this(), parsed));
        }
        throw KivException("The fake runtime has no client " + name);
    }

    void* createDataEntity(const std::string& libraryName, const std::string& name) override {
        if (libraryName == "wxsimif" && name == "wxsimif_DisturbanceParam") {
            return static_cast<wxsimif::DisturbanceParam*>(new Plain());
        }
        throw KivException("The fake runtime has no data entity " + name);
    }

    std::shared_ptr<dov::kiv::rr::Server> createServer(const std::string& uri, const Properties&) override {
        const std::string authority = network::uri(uri).authority();
        auto server = std::make_shared<FakeServer>();
        // The lock covers both the check and the entry, so two threads cannot claim one authority.
        // An expired entry counts as free.
        std::lock_guard<std::mutex> lock(serversMutex);
        if (servers[authority].lock()) {
            throw KivException("A fake server already serves " + authority);
        }
        servers[authority] = server;
        return server;
    }

    std::string binding() const override { return "fake"; }
};

} // namespace

// C linkage keeps the symbol name unmangled, and the attribute exports it even from a library
// built with hidden visibility, so it can be looked up by name. The result goes through out, which
// must not be null. Runtimes made by separate calls share the servers table.
extern "C" __attribute__((visibility("default"))) void kiv_createRuntime_fake(std::shared_ptr<Kiv>* out) {
    *out = std::make_shared<FakeKiv>();
}
