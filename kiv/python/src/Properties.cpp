// Properties of a Python class over its own methods.
#include <kiv/python/detail/Properties.hpp>

namespace dov::kiv::python::detail {

void defineProperties(const pybind11::handle& cls, std::initializer_list<Property> properties) {
    namespace py = pybind11;
    const auto property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    for (const Property& made : properties) {
        const py::object setter = made.setter != nullptr ? py::object(cls.attr(made.setter)) : py::object(py::none());
        py::setattr(cls, made.name, property(cls.attr(made.getter), setter, py::none(), made.doc));
    }
}

} // namespace dov::kiv::python::detail
