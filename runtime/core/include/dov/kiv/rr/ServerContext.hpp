#pragma once

#include <dov/kiv/Future.hpp>

#include <memory>

namespace dov::kiv {
class Kiv;
}

namespace dov::kiv::rr {

// What a servant can learn about the request it is serving.
class ServerContextBase {
public:
    virtual std::shared_ptr<Kiv> getKiv() const = 0;
    virtual ~ServerContextBase() = default;
};

// R is the result type of the served command.
template <typename R>
class ServerContext : public virtual ServerContextBase {
public:
    ~ServerContext() override = default;
    // A promise through which the servant answers later, for servers that support it.
    virtual std::shared_ptr<promise<R>> createAmi() = 0;
};

// The context of the request being served on the calling thread. It stays installed until
// the next request served on the same thread replaces it.
class ServerContextProvider {
public:
    static thread_local std::unique_ptr<ServerContextBase> instance;

    template <typename Context>
    static void setInstance(std::unique_ptr<Context>& context) {
        std::unique_ptr<ServerContextBase> next(context.release());
        instance.swap(next);
    }
};

} // namespace dov::kiv::rr
