#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivTypeTraits.hpp>

#include <memory>
#include <string>

namespace dov::kiv {

namespace ps {
template <typename T> class Publisher;
template <typename T> class Subscriber;
template <typename T> class MrvSubscriber;
}

// Entry of applications into the middleware: finds the instance for a URI and asks it for
// an entity of an interface type by the type's trait names. Compiled into the caller, so
// that every module reaches the binding libraries through the one runtime.
class QemFactory {
public:
    std::shared_ptr<Kiv> getKiv(const std::string& uri) const { return Kiv::getInstance(uri); }

    template <typename T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(const std::string& uri, const Kiv::PsQosList& qos,
                                                   const Kiv::Properties& properties) const {
        auto kiv = getKiv(uri);
        const Kiv::Properties merged = merge(*kiv, properties);
        return std::unique_ptr<ps::Publisher<T>>(static_cast<ps::Publisher<T>*>(
            kiv->createPublisher(libraryName<T>(), name<T>(), uri, qos, merged)));
    }

    template <typename T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(const std::string& uri, const Kiv::PsQosList& qos,
                                                     const Kiv::Properties& properties) const {
        auto kiv = getKiv(uri);
        const Kiv::Properties merged = merge(*kiv, properties);
        return std::unique_ptr<ps::Subscriber<T>>(static_cast<ps::Subscriber<T>*>(
            kiv->createSubscriber(libraryName<T>(), name<T>(), uri, qos, merged)));
    }

    template <typename T>
    std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(const std::string& uri,
                                                           const Kiv::PsQosList& qos,
                                                           const Kiv::Properties& properties) const {
        auto kiv = getKiv(uri);
        const Kiv::Properties merged = merge(*kiv, properties);
        return std::unique_ptr<ps::MrvSubscriber<T>>(static_cast<ps::MrvSubscriber<T>*>(
            kiv->createMrvSubscriber(libraryName<T>(), name<T>(), uri, qos, merged)));
    }

    // C is a client interface (for example vornif::VornCmdsSync).
    template <typename C>
    std::unique_ptr<C> getClient(const std::string& uri, const Kiv::RrQosList& qos,
                                 const Kiv::Properties& properties) const {
        auto kiv = getKiv(uri);
        const Kiv::Properties merged = merge(*kiv, properties);
        return std::unique_ptr<C>(
            static_cast<C*>(kiv->createClient(libraryName<C>(), name<C>(), uri, qos, merged)));
    }

    // A new, empty entity of T from the binding that serves the URI's scheme.
    template <typename T>
    std::unique_ptr<T> createDataEntity(const std::string& uri) const {
        auto kiv = getKiv(uri);
        return std::unique_ptr<T>(static_cast<T*>(kiv->createDataEntity(libraryName<T>(), name<T>())));
    }

    std::shared_ptr<rr::Server> getServer(const std::string& uri, const Kiv::Properties& properties) const {
        auto kiv = getKiv(uri);
        return kiv->createServer(uri, merge(*kiv, properties));
    }

    // The instance's defaults with the caller's entries written over them.
    static Kiv::Properties merge(const Kiv& kiv, const Kiv::Properties& properties) {
        Kiv::Properties merged = kiv.getDefaultProperties();
        for (const auto& [key, value] : properties) {
            merged[key] = value;
        }
        return merged;
    }

private:
    template <typename T>
    static std::string libraryName() { return KivTypeTraits<T, true>::libraryName; }
    template <typename T>
    static std::string name() { return KivTypeTraits<T, true>::name; }
};

} // namespace dov::kiv
