#pragma once

#include <dov/kiv/ps/DataEntity.hpp>

#include <cstddef>
#include <string>

namespace zmq {
class message_t;
}

namespace dov::kiv::zpb::detail::ps {

// What the zpb publishers and subscribers need of an entity of structure T beyond the
// abstract data class: turning it into protobuf bytes and back, and filling it from any
// implementation of T. Byte-array operations report failure by a false result only.
template <typename T>
class ZpbDataEntity : public dov::kiv::ps::DataEntity<T> {
public:
    ~ZpbDataEntity() override = default;

    virtual bool toByteArray(zmq::message_t& out) const = 0;
    virtual bool toByteArray(std::string& out) const = 0;
    virtual bool fromByteArray(const std::string& bytes) = 0;
    virtual bool fromByteArray(const void* data, std::size_t size) = 0;
    // Sets every member of this entity from `other` through its getters, whatever class
    // implements it.
    virtual void copy(const T& other) = 0;

protected:
    ZpbDataEntity() = default;
    ZpbDataEntity(const ZpbDataEntity&) = default;
    ZpbDataEntity& operator=(const ZpbDataEntity&) = default;
};

} // namespace dov::kiv::zpb::detail::ps
