#pragma once

#include <memory>
#include <utility>

namespace dov::kiv::bindings {

// Carries an interface exception raised by Python code back to native code:
// throw_cpp_exception() throws the native exception the object stands for.
class KivPythonExceptionObject {
public:
    virtual void throw_cpp_exception() = 0;
    virtual ~KivPythonExceptionObject() = default;

protected:
    KivPythonExceptionObject() = default;
    KivPythonExceptionObject(const KivPythonExceptionObject&) = default;
    KivPythonExceptionObject& operator=(const KivPythonExceptionObject&) = default;
};

// The holder through which a bridge object crosses Python; it reaches Python by move and is
// taken back with pybind11::move.
class KivPythonExceptionObjectPtr {
public:
    KivPythonExceptionObjectPtr() = default;
    explicit KivPythonExceptionObjectPtr(std::unique_ptr<KivPythonExceptionObject> object)
        : ptr(std::move(object)) {}

    std::unique_ptr<KivPythonExceptionObject> ptr;
};

} // namespace dov::kiv::bindings
