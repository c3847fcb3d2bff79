#pragma once

#include <dov/kiv/ps/DataEntityBase.hpp>

#include <memory>

namespace dov::kiv::ps {

// Abstract entity of one interface structure T. Every abstract data class derives from
// DataEntity<itself>; the bindings implement the accessors over their own storage.
template <typename T>
class DataEntity : public virtual DataEntityBase {
public:
    ~DataEntity() override = default;

    // An independent deep copy of this entity.
    virtual std::unique_ptr<T> clone() const = 0;
    // Whether the key members of both entities are equal.
    virtual bool keyEquals(const T& other) const = 0;
    // A new entity that holds only the key members of this one.
    virtual std::unique_ptr<T> cloneKey() const = 0;
    // Whether the type has key members at all.
    virtual bool hasKey() const = 0;

protected:
    DataEntity() = default;
    DataEntity(const DataEntity&) = default;
    DataEntity& operator=(const DataEntity&) = default;
};

} // namespace dov::kiv::ps
