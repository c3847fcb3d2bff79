#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::util {

// A series of callbacks that one thread runs back to back, such as the events a subscription
// has ready. What a callback's binding must take before each call (the Python bindings: the
// interpreter lock) can be taken for the first callback of the run and kept until the run
// ends, instead of being taken and given back per event. The thread that opens a run holds
// none of the middleware's locks between its callbacks.
//
// Runs nest on a thread: only the outermost one keeps anything, and gives it back when it
// ends, on the same thread.
class DeliveryRun {
public:
    // What a run keeps; destroyed, in the reverse order of keeping, when the run ends.
    class Kept {
    public:
        virtual ~Kept() = default;
    };

    DeliveryRun();
    ~DeliveryRun();
    DeliveryRun(const DeliveryRun&) = delete;
    DeliveryRun& operator=(const DeliveryRun&) = delete;

    // The outermost run of the calling thread, or nullptr outside every run.
    static DeliveryRun* current();

    // What was kept under `key` in this run, or nullptr.
    Kept* kept(const void* key) const;
    // Keeps `kept` under `key` until the run ends.
    void keep(const void* key, std::unique_ptr<Kept> kept);

private:
    bool m_outermost;
    std::vector<std::pair<const void*, std::unique_ptr<Kept>>> m_kept;
};

} // namespace dov::kiv::util
