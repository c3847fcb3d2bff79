#pragma once

#include <kiv/utility/LazyChild.hpp>

#include <memory>

namespace dov::kiv::dds::detail::binding {

// The member binding of a nested structure: the child entity (of class Child, which
// implements the interface class I) that views the nested sample S inside the parent's
// sample. The child is made on first use and then kept, never replaced (LazyChild): setting
// the member copies values into it. The child shares what keeps the parent's sample alive, so
// a child kept by a caller stays readable after its parent has gone.
//
// The parent passes its sample on every call: a binding refers to nothing of its parent, so
// it moves with the parent's sample.
template <typename I, typename S, typename Child>
class Structure {
public:
    // The child over the member `member` of the parent's sample `parent`; none when the parent
    // has no sample.
    template <typename Parent>
    std::shared_ptr<I> child(const std::shared_ptr<Parent>& parent, S Parent::*member) const {
        if (auto made = m_child.made()) {
            return made;
        }
        if (!parent) {
            return nullptr;
        }
        return m_child.get([&] { return std::make_shared<Child>(std::shared_ptr<S>(parent, &((*parent).*member))); });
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
    dov::kiv::LazyChild<Child> m_child;
};

} // namespace dov::kiv::dds::detail::binding
