#pragma once

#include <dov/kiv/KivException.hpp>

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::binding {

// The elements of a repeated sub-message field as new, independent entities of structure T:
// each owns a copy of its element, so changes on either side never reach the other.
template <typename T, typename Impl, typename Message>
std::vector<std::shared_ptr<T>> createVector(const google::protobuf::RepeatedPtrField<Message>& field) {
    std::vector<std::shared_ptr<T>> entities;
    entities.reserve(static_cast<std::size_t>(field.size()));
    for (const Message& element : field) {
        auto entity = std::make_shared<Impl>();
        entity->protobufMessage().CopyFrom(element);
        entities.push_back(std::move(entity));
    }
    return entities;
}

// Replaces the field's elements with copies of the given entities, in order and whatever
// their number. An element of this binding is copied message to message; any other
// implementation is read through its getters. A null element is refused before anything
// changes.
template <typename Impl, typename T, typename Message>
void assignVector(google::protobuf::RepeatedPtrField<Message>& field, const std::vector<std::shared_ptr<T>>& values,
                  const char* structName, const char* memberName) {
    for (const auto& value : values) {
        if (!value) {
            throw dov::kiv::DataEntityNullException(std::string("Null entity given in member ") + memberName +
                                                    " of " + structName);
        }
    }
    field.Clear();
    for (const auto& value : values) {
        if (const auto* entity = dynamic_cast<const Impl*>(value.get())) {
            field.Add()->CopyFrom(entity->protobufMessage());
        } else {
            Impl copy;
            copy.copy(*value);
            field.Add()->CopyFrom(copy.protobufMessage());
        }
    }
}

} // namespace dov::kiv::zpb::detail::binding
