#pragma once

#include <memory>

namespace dov::kiv::dds::detail::binding {

// The member binding of a nested structure: the child entity (of class Child, which
// implements the interface class I) that views the nested sample S inside the parent's
// sample. The child is made once and never replaced: setting the member copies values into
// it. It shares what keeps the parent's sample alive, so a child kept by a caller stays
// readable after its parent has gone.
template <typename I, typename S, typename Child>
class Structure {
public:
    Structure() noexcept = default;

    template <typename Parent>
    Structure(const std::shared_ptr<Parent>& parent, S Parent::*member)
        : m_sample(parent ? &((*parent).*member) : nullptr),
          m_child(parent ? std::make_shared<Child>(std::shared_ptr<S>(parent, m_sample)) : nullptr) {}

    std::shared_ptr<I> child() const noexcept { return m_child; }

    // Copies the values of `value`, of any implementation of I, into the child through the
    // accessors. An empty `value` writes nothing; the child itself, or another child of the
    // same parent, copies as any other value does.
    void assign(const std::shared_ptr<I>& value) {
        if (value) {
            static_cast<I&>(*m_child) = *value;
        }
    }

private:
    S* m_sample = nullptr;
    std::shared_ptr<Child> m_child;
};

} // namespace dov::kiv::dds::detail::binding
