#pragma once

namespace dov::kiv::ps {

// Type-erased root of every data entity, so that the runtime can hand samples of any
// interface type through one pointer type and recover them by dynamic cast.
class DataEntityBase {
public:
    virtual ~DataEntityBase() = default;

protected:
    DataEntityBase() = default;
    DataEntityBase(const DataEntityBase&) = default;
    DataEntityBase& operator=(const DataEntityBase&) = default;
};

} // namespace dov::kiv::ps
