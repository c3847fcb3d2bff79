#pragma once

namespace dov::kiv::util {

// One pass of the calling thread through a gate that the process's end closes, for as long as
// it lives: the end waits for the passes under way on other threads. `Gate` has
// `static bool enter() noexcept`, whether the pass may go in, and `static void leave() noexcept`
// for one that went in.
template <typename Gate>
class EndPass {
public:
    EndPass() noexcept : admitted(Gate::enter()) {}
    ~EndPass() {
        if (admitted) {
            Gate::leave();
        }
    }
    EndPass(const EndPass&) = delete;
    EndPass& operator=(const EndPass&) = delete;

    // False once the end has begun: the caller must start nothing.
    bool started() const noexcept { return admitted; }

private:
    const bool admitted;
};

} // namespace dov::kiv::util
