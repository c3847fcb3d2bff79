#pragma once

#include <dov/kiv/ps/DataEntityBase.hpp>
#include <dov/kiv/rr/da/SampleInfo.hpp>

#include <string>

namespace dov::kiv::rr::da {

// A client of a data-access service: holds the current value of each data type it is given,
// and hands out entities of those types.
class DataAccess {
public:
    virtual ~DataAccess() = default;

    // A new, empty entity of the type named by its trait names, as the interface type's
    // pointer (like Kiv::createDataEntity); the caller owns it.
    virtual void* createDataEntity(const std::string& libraryName, const std::string& name) = 0;
    // Copies the current value of the entity's type into it; info.valid is false, and the
    // entity unchanged, when the type has no value yet.
    virtual void read(ps::DataEntityBase& entity, SampleInfo& info) = 0;
    // Makes a copy of the entity the current value of its type.
    virtual void write(const ps::DataEntityBase& entity) = 0;

protected:
    DataAccess() = default;
};

} // namespace dov::kiv::rr::da
