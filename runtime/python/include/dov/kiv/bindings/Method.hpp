#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace dov::kiv::bindings {

// A member function bound as a method of the Python class of Self. pybind11 binds a member
// function pointer with its object as a pointer, and None converts to a null pointer, which
// the member would then be called on. Bound through this, the object is a reference: None in
// its place matches no overload and the call ends in TypeError before anything runs. Self is
// the class the method is registered on, which may derive from the member's own class.
template <typename Self, typename F, F Member>
struct MethodOf;

template <typename Self, typename C, typename R, typename... A, bool N, R (C::*Member)(A...) noexcept(N)>
struct MethodOf<Self, R (C::*)(A...) noexcept(N), Member> {
    static R call(Self& self, A... args) { return (self.*Member)(std::forward<A>(args)...); }
};

template <typename Self, typename C, typename R, typename... A, bool N, R (C::*Member)(A...) const noexcept(N)>
struct MethodOf<Self, R (C::*)(A...) const noexcept(N), Member> {
    static R call(const Self& self, A... args) { return (self.*Member)(std::forward<A>(args)...); }
};

template <typename Self, auto Member>
constexpr auto method = &MethodOf<Self, decltype(Member), Member>::call;

// The object of a method that takes it by its shared holder (to keep it alive in a result):
// None converts to an empty holder, which is refused the way a reference refuses None, as an
// argument that matches no overload.
template <typename T>
const std::shared_ptr<T>& requireSelf(const std::shared_ptr<T>& self) {
    if (!self) {
        throw pybind11::reference_cast_error();
    }
    return self;
}

} // namespace dov::kiv::bindings
