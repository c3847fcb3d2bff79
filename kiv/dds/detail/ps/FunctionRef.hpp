#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace dov::kiv::dds::detail::ps {

template <typename Signature>
class FunctionRef;

// A callable passed down to the compiled core for the length of one call, without a copy or
// an allocation: what the typed shell supplies of a read (a take into its sample type, the
// callbacks of one batch). It refers to the callable, which must outlive it.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& callable) noexcept // NOLINT(google-explicit-constructor): passed as a lambda
        : object(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call([](void* target, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(target))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call(object, std::forward<Args>(args)...); }

private:
    void* object;
    R (*call)(void*, Args...);
};

} // namespace dov::kiv::dds::detail::ps
