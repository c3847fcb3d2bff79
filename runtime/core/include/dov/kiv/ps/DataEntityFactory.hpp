#pragma once

#include <memory>

namespace dov::kiv::ps {

// Hands out new, empty entities of T for the binding behind the object.
template <typename T>
class DataEntityFactory {
public:
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

} // namespace dov::kiv::ps
