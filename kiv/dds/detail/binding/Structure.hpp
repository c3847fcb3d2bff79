#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace dov::kiv::dds::detail::binding {

// The member binding of a nested structure: the child entity (of class Child, which
// implements the interface class I) that views the nested sample S inside the parent's
// sample. The child is made on first use and then kept, never replaced: setting the member
// copies values into it. An entity whose nested members nobody asks for (a received sample
// that is only passed on, for instance) costs no child at all. The child shares what keeps
// the parent's sample alive, so a child kept by a caller stays readable after its parent has
// gone.
//
// The parent passes its sample on every call: a binding refers to nothing of its parent, so
// it moves with the parent's sample. Getters may run on several threads at once, as for any
// other member; making the child is the one write they share, and only one of them makes it.
template <typename I, typename S, typename Child>
class Structure {
public:
    Structure() noexcept = default;

    Structure(Structure&& other) noexcept
        : m_state(other.m_state.exchange(NONE, std::memory_order_acquire)), m_child(std::move(other.m_child)) {}

    Structure& operator=(Structure&& other) noexcept {
        if (this != &other) {
            m_child = std::move(other.m_child);
            m_state.store(other.m_state.exchange(NONE, std::memory_order_acquire), std::memory_order_release);
        }
        return *this;
    }

    ~Structure() = default;

    Structure(const Structure&) = delete;
    Structure& operator=(const Structure&) = delete;

    // The child over the member `member` of the parent's sample `parent`; none when the parent
    // has no sample.
    template <typename Parent>
    std::shared_ptr<I> child(const std::shared_ptr<Parent>& parent, S Parent::*member) const {
        if (m_state.load(std::memory_order_acquire) == MADE) {
            return m_child;
        }
        if (!parent) {
            return nullptr;
        }
        return make(parent, member);
    }

    // Copies the values of `value`, of any implementation of I, into the child through the
    // accessors. An empty `value` writes nothing; the child itself, or another child of the
    // same parent, copies as any other value does.
    template <typename Parent>
    void assign(const std::shared_ptr<Parent>& parent, S Parent::*member, const std::shared_ptr<I>& value) {
        if (value) {
            static_cast<I&>(*child(parent, member)) = *value;
        }
    }

private:
    enum State : int { NONE, MAKING, MADE };

    template <typename Parent>
    std::shared_ptr<I> make(const std::shared_ptr<Parent>& parent, S Parent::*member) const {
        int expected = NONE;
        while (!m_state.compare_exchange_weak(expected, MAKING, std::memory_order_acquire)) {
            if (expected == MADE) {
                return m_child;
            }
            // Another thread is making the child: the constructor of an entity over a sample
            // it does not own allocates and returns at once.
            expected = NONE;
            std::this_thread::yield();
        }
        try {
            m_child = std::make_shared<Child>(std::shared_ptr<S>(parent, &((*parent).*member)));
        } catch (...) {
            m_state.store(NONE, std::memory_order_release);
            throw;
        }
        m_state.store(MADE, std::memory_order_release);
        return m_child;
    }

    mutable std::atomic<int> m_state{NONE};
    mutable std::shared_ptr<Child> m_child;
};

} // namespace dov::kiv::dds::detail::binding
