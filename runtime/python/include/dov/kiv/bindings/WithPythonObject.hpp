#pragma once

#include <pybind11/pybind11.h>

namespace dov::kiv::bindings {

// An argument of a registered class T that the callee needs as Python gave it as well: the
// native object (nullptr for None) and the Python object itself, valid during the call. What
// keeps the Python object past the call keeps a reference of its own, so that it is never
// looked up again by the address of its native object, which a later object may reuse.
template <typename T>
struct WithPythonObject {
    T* value = nullptr;
    pybind11::handle object;
};

} // namespace dov::kiv::bindings

namespace pybind11::detail {

// Loads what T's own conversion loads, under T's name in the signatures.
template <typename T>
class type_caster<dov::kiv::bindings::WithPythonObject<T>> {
public:
    static constexpr auto name = make_caster<T>::name;

    bool load(handle source, bool convert) {
        if (!m_native.load(source, convert)) {
            return false;
        }
        m_value.value = static_cast<T*>(m_native);
        m_value.object = source;
        return true;
    }

    template <typename>
    using cast_op_type = dov::kiv::bindings::WithPythonObject<T>;

    operator dov::kiv::bindings::WithPythonObject<T>() const { return m_value; }

private:
    make_caster<T> m_native;
    dov::kiv::bindings::WithPythonObject<T> m_value;
};

} // namespace pybind11::detail
