#pragma once

#include <dov/kiv/util/ProcessEnd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dov::kiv::util {

// The entities that one part of the end (ProcessEnd::Part) ends, each for as long as it lives:
// the part's end() ends them through endAll(). An entity kind joins the roster of its binding by
// being made as EndedWithTheProcess<Kind>.
class EndRoster {
public:
    // What the roster keeps of one entity.
    class Entry {
    public:
        virtual ~Entry() = default;
        // Ends the entity's waits and callbacks as the end allows, waiting for other threads
        // until `deadline`; false when a thread still uses something of the entity by then.
        virtual bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept = 0;

    private:
        friend class EndRoster;
        const ForkStamp made;
    };

    EndRoster() = default;
    EndRoster(const EndRoster&) = delete;
    EndRoster& operator=(const EndRoster&) = delete;

    void enlist(const std::shared_ptr<Entry>& entry);

    // Ends every entity of the roster that lives and was made in this process, not in a parent
    // before a fork; whether they all ended by `deadline`.
    bool endAll(std::chrono::steady_clock::time_point deadline) noexcept;

    // Around a fork (the part's beforeFork and afterFork): the roster's lock is not left taken
    // in the child by a thread of the parent.
    void beforeFork() noexcept { m_mutex.lock(); }
    void afterFork() noexcept { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Entry>> m_entries;
    // The list is cleared of the entries gone when it reaches this size.
    std::size_t m_pruneAt = 64;
};

// An entity of kind Kind that the end of the process ends: listed in its binding's roster
// (Kind::endRoster()) once it is made, before anything can reach it but its maker, and taken off
// first as it goes, before any member of the kind is destroyed, so that the end never meets it
// half made or half gone. The end calls Kind::endAtExit(deadline).
template <typename Kind>
class EndedWithTheProcess final : public Kind {
public:
    template <typename... Args>
    explicit EndedWithTheProcess(Args&&... args) : Kind(std::forward<Args>(args)...) {
        Kind::endRoster().enlist(m_entry);
    }

    ~EndedWithTheProcess() override { m_entry->forget(); }

    EndedWithTheProcess(const EndedWithTheProcess&) = delete;
    EndedWithTheProcess& operator=(const EndedWithTheProcess&) = delete;

private:
    // A pointer that the entity's destruction clears, under a lock that the end holds while it
    // ends the entity.
    class Entry final : public EndRoster::Entry {
    public:
        explicit Entry(EndedWithTheProcess* entity) : m_entity(entity) {}

        bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept override {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_entity == nullptr || m_entity->endAtExit(deadline);
        }

        void forget() noexcept {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_entity = nullptr;
        }

    private:
        std::mutex m_mutex;
        EndedWithTheProcess* m_entity;
    };

    const std::shared_ptr<Entry> m_entry = std::make_shared<Entry>(this);
};

} // namespace dov::kiv::util
