#pragma once

#include <dov/kiv/KivException.hpp>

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

// Deep-copies `value` into the existing child, which stays attached to the parent, so that
// children handed out earlier see the new values.
template <typename Child, typename T>
void copyIntoChild(Child& child, const std::shared_ptr<T>& value, const char* structName, const char* memberName) {
    if (!value) {
        throw dov::kiv::DataEntityNullException(std::string("Null entity given for member ") + memberName + " of " +
                                                structName);
    }
    child.copy(*value);
}

} // namespace dov::kiv::zpb::detail::binding
