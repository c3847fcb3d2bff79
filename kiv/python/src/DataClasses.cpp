// What the data classes do that no structure touches: new entities, enumeration values.
#include <kiv/python/detail/Clients.hpp>
#include <kiv/python/detail/DataClasses.hpp>

#include <dov/kiv/bindings/Gil.hpp>

#include <string>

namespace dov::kiv::python::detail {

void* createdEntity(const std::shared_ptr<dov::kiv::Kiv>& kiv, const char* libraryName, const char* name) {
    if (!kiv) {
        throw pybind11::type_error("staticCreateDataEntity needs a Kiv, not None");
    }
    // The instance is shared for the call, which runs without the interpreter lock.
    const std::shared_ptr<dov::kiv::Kiv> shared = kiv;
    const std::string library = libraryName;
    const std::string type = name;
    dov::kiv::bindings::ReleasedGil released;
    return shared->createDataEntity(library, type);
}

void* createdEntityDa(const pybind11::object& da, const char* libraryName, const char* name) {
    auto access = dataAccess(da);
    return access->createDataEntity(libraryName, name);
}

void requireEnumerationValue(const pybind11::handle& enumeration, long long value) {
    namespace py = pybind11;
    const py::dict members = enumeration.attr("__members__");
    for (const auto& item : members) {
        if (py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<long long>() == value) {
            return;
        }
    }
    throw py::value_error(std::to_string(value) + " is no value of " +
                          py::str(enumeration.attr("__name__")).cast<std::string>());
}

} // namespace dov::kiv::python::detail
