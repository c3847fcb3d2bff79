#pragma once

// The XTypes type-object registration that every generated registration function runs: look
// the type up by name, else build its complete type object member by member and register it.
// The registry is Fast DDS's, for the whole process; nothing here keeps state. Messages go to
// Fast DDS's log, with the generated function's source, line and name in their context. The
// generated code lists a structure's members; the steps are the core's.

#include <fastdds/dds/xtypes/type_representation/detail/dds_xtypes_typeobject.hpp>

#include <cstdint>
#include <initializer_list>

namespace dov::kiv::dds::detail::binding {

namespace xtypes = eprosima::fastdds::dds::xtypes;

/// Where a registration function is: its source, as the log names it, and its own name.
struct RegistrationSite {
    const char* source;
    const char* function;
};

using RegisterFunction = void (*)(xtypes::TypeIdentifierPair&);

/// One member of a structure, in the order of the member ids (0, 1, 2, ...), and how its
/// type is found:
/// - `basic`: a type the registry must hold already;
/// - `string`: the unbounded string type, which the first registration that misses it
///   registers;
/// - `array`: a fixed array of a basic type, registered once under its anonymous name
///   (`typeName`) from its element type (`elementName`) and `bound`, and shared;
/// - `registeredBy`: a type with a registration function of its own (an enumeration, a nested
///   structure), called when the registry misses the type; its outcome shows in the pair.
/// `line` is the generated source line the member's messages name.
struct TypeObjectMember {
    enum Kind : uint8_t { basic, string, array, registeredBy };

    Kind kind;
    const char* name;
    const char* typeName;
    int line;
    const char* elementName = nullptr;
    uint8_t bound = 0;
    RegisterFunction registerType = nullptr;
};

/// Registers the appendable structure with its members, unless the registry holds its name
/// already; the caller's pair gets its identifiers either way. A member whose type cannot be
/// had ends the registration: the structure is then not registered, and what the members
/// before it registered (the string type, an array type, a member's own type) stays
/// registered. `line` is the generated source line the structure's own message names.
void registerStructure(RegistrationSite site, int line, const char* registryName,
                       std::initializer_list<TypeObjectMember> members, xtypes::TypeIdentifierPair& ids);

/// Registers a 32-bit enumeration whose literals are valued by position, unless the registry
/// holds its name already; the caller's pair gets its identifiers either way.
void registerEnumeration(RegistrationSite site, int line, const char* registryName,
                         std::initializer_list<const char*> literals, xtypes::TypeIdentifierPair& ids);

} // namespace dov::kiv::dds::detail::binding
