#pragma once

#include <fastdds/dds/publisher/DataWriter.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The data writer of a publisher and the writes under way on it. A write passes the gate with
// its state check, under the gate's lock, and then writes without any lock of the binding;
// close takes the writer once the writes under way have ended. A close thus never waits
// behind writes that start after it (they fail the state check) and a write never uses a
// writer being deleted. No callback of the binding runs inside a write, so a write ends
// without waiting for any close.
class WriterGate {
public:
    using Writer = std::shared_ptr<eprosima::fastdds::dds::DataWriter>;

    // One write under way, from its state check to its end.
    class Pass {
    public:
        ~Pass() { gate.leave(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        eprosima::fastdds::dds::DataWriter& writer() const noexcept { return used; }

    private:
        friend class WriterGate;
        Pass(WriterGate& gate, eprosima::fastdds::dds::DataWriter& used) noexcept : gate(gate), used(used) {}

        WriterGate& gate;
        eprosima::fastdds::dds::DataWriter& used;
    };

    WriterGate() = default;
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    // Set once, while the publisher is built.
    void open(Writer made) { writer = std::move(made); }

    // Lets a write through once `check`, run under the gate's lock, has not thrown.
    template <typename Check>
    Pass enter(const Check& check) {
        const std::lock_guard<std::mutex> lock(mutex);
        check();
        ++writing;
        return Pass(*this, *writer);
    }

    // Takes the writer once the writes under way have ended; the publisher's state says closed
    // before this is called, so none starts meanwhile. Empty after the first call, and when
    // writes are still under way at the process's end's deadline: they keep the writer.
    Writer close();

    // Whether close() has taken the writer.
    bool released();

private:
    // Inline, as the pass: every write leaves the gate.
    void leave() noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        if (--writing == 0) {
            ended.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable ended;
    int writing = 0;
    Writer writer;
};

} // namespace dov::kiv::dds::detail::ps
