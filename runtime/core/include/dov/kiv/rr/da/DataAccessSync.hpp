#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/da/DataAccess.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace dov::kiv::rr::da {

// The synchronous data-access client, kept in memory: values live in the client, entities
// come from the middleware instance it was made with. A data type takes part once it has
// been made known with registerType<T>() (the Python data classes do so when registered).
// Values are copied in and out through the abstract classes, so entities of any binding mix.
class DataAccessSync : public virtual DataAccess {
public:
    explicit DataAccessSync(std::shared_ptr<Kiv> kiv) : m_kiv(std::move(kiv)) {
        if (!m_kiv) {
            throw KivException("DataAccessSync needs a middleware instance");
        }
    }

    template <typename T>
    static void registerType() {
        Type type;
        type.clone = [](const ps::DataEntityBase& entity) -> std::shared_ptr<const ps::DataEntityBase> {
            const auto* typed = dynamic_cast<const T*>(&entity);
            return typed ? std::shared_ptr<const ps::DataEntityBase>(typed->clone()) : nullptr;
        };
        type.assign = [](ps::DataEntityBase& target, const ps::DataEntityBase& source) {
            auto* to = dynamic_cast<T*>(&target);
            const auto* from = dynamic_cast<const T*>(&source);
            if (to == nullptr || from == nullptr) {
                return false;
            }
            *to = *from;
            return true;
        };
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().types.insert_or_assign(std::type_index(typeid(T)), std::move(type));
    }

    void* createDataEntity(const std::string& libraryName, const std::string& name) override {
        return m_kiv->createDataEntity(libraryName, name);
    }

    void read(ps::DataEntityBase& entity, SampleInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [type, value] : m_values) {
            if (typeOf(type).assign(entity, *value.sample)) {
                info.valid = true;
                info.sequence = value.sequence;
                return;
            }
        }
        info = SampleInfo{};
    }

    void write(const ps::DataEntityBase& entity) override {
        for (const auto& [type, known] : types()) {
            if (auto copy = known.clone(entity)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto& value = m_values[type];
                value.sample = std::move(copy);
                ++value.sequence;
                return;
            }
        }
        throw IllegalStateException("DataAccessSync: the entity's type is not registered");
    }

private:
    struct Type {
        std::function<std::shared_ptr<const ps::DataEntityBase>(const ps::DataEntityBase&)> clone;
        std::function<bool(ps::DataEntityBase&, const ps::DataEntityBase&)> assign;
    };
    struct Registry {
        std::mutex mutex;
        std::map<std::type_index, Type> types;
    };
    struct Value {
        std::shared_ptr<const ps::DataEntityBase> sample;
        std::uint64_t sequence = 0;
    };

    // One registry in the process, in libkiv, whichever module registers or reads.
    static Registry& registry();
    static std::map<std::type_index, Type> types() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        return registry().types;
    }
    static Type typeOf(std::type_index type) {
        std::lock_guard<std::mutex> lock(registry().mutex);
        return registry().types.at(type);
    }

    std::shared_ptr<Kiv> m_kiv;
    std::mutex m_mutex;
    std::map<std::type_index, Value> m_values;
};

} // namespace dov::kiv::rr::da
