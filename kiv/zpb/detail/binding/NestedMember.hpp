#pragma once

#include <dov/kiv/KivException.hpp>
#include <kiv/utility/LazyChild.hpp>

#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::binding {

// The child entity of a nested member: a view of the sub-message inside the parent's message
// that shares ownership of the parent's message, so a child handed out by a getter never
// reads freed data, even after the parent entity is gone.
template <typename Child, typename ParentMessage, typename SubMessage>
std::shared_ptr<Child> createChild(const std::shared_ptr<ParentMessage>& parent, SubMessage* subMessage) {
    return std::make_shared<Child>(std::shared_ptr<SubMessage>(parent, subMessage));
}

// A member whose type is a structure (interface class I, entity class Child): the child that
// views the member's sub-message, made on first use and then kept, never replaced, so that a
// child handed out earlier stays attached to the parent's current data. The sub-message
// itself is the parent message's: it exists and is present from the parent's construction on
// and is cleared and refilled in place by a parse, so a child made late views the same
// sub-message as one made early would have.
template <typename I, typename Child>
class NestedMember {
public:
    // The child over `subMessage`, the member's present sub-message inside `parent`. A getter
    // passes it read through the const accessor, so that it writes nothing into the message.
    template <typename ParentMessage, typename SubMessage>
    std::shared_ptr<I> child(const std::shared_ptr<ParentMessage>& parent, const SubMessage& subMessage) const {
        return m_child.get([&] { return createChild<Child>(parent, const_cast<SubMessage*>(&subMessage)); });
    }

    // Deep-copies `value` into the child over `subMessage`, so that children handed out earlier
    // see the new values. An empty `value` is refused before the child changes.
    template <typename ParentMessage, typename SubMessage>
    void assign(const std::shared_ptr<ParentMessage>& parent, SubMessage& subMessage, const std::shared_ptr<I>& value,
                const char* structName, const char* memberName) {
        if (!value) {
            throw dov::kiv::DataEntityNullException(std::string("Null entity given for member ") + memberName +
                                                    " of " + structName);
        }
        const auto& target = m_child.get([&] { return createChild<Child>(parent, &subMessage); });
        target->copy(*value);
    }

    // Passes the parent's refill on to a child that may have handed out views of its arrays;
    // a child never made has handed out nothing.
    void releaseArrayViews() {
        if (const auto made = m_child.made()) {
            made->releaseArrayViews();
        }
    }

private:
    dov::kiv::LazyChild<Child> m_child;
};

} // namespace dov::kiv::zpb::detail::binding
