#pragma once

namespace dov::kiv::dds::detail::ps {

// Marks a thread while it runs an application callback of the DDS binding (asynchronous,
// notifier or poll callbacks). A close made from a callback does not wait for callbacks that
// run on other threads: those may be waiting for this one (two callbacks closing each other's
// entities), so it only makes sure that no further callback starts. One mark per process,
// whatever binding library the entity comes from.
class CallbackScope {
public:
    CallbackScope() noexcept { ++depth(); }
    ~CallbackScope() { --depth(); }

    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the calling thread is inside a callback of the binding.
    static bool inside() noexcept { return depth() > 0; }

private:
    // The calling thread's count, kept in the compiled core: one per thread of the process.
    static int& depth() noexcept;
};

} // namespace dov::kiv::dds::detail::ps
