#pragma once

// The XTypes type-object registration that every generated registration function runs: look
// the type up by name, else build its complete type object member by member and register it.
// The registry is Fast DDS's, for the whole process; nothing here keeps state. Messages go to
// Fast DDS's log, with the generated function's source, line and name in their context.

#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObject.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace dov::kiv::dds::detail::binding {

namespace xtypes = eprosima::fastdds::dds::xtypes;

/// Where a registration function is: its source, as the log names it, and its own name.
struct RegistrationSite {
    const char* source;
    const char* function;
};

void logTypeObjectError(const RegistrationSite& site, int line, const std::string& message);

/// Fills the pair with what the registry holds under the name; true when it holds the name.
bool lookUpType(const std::string& name, xtypes::TypeIdentifierPair& ids);

/// The complete identifier in the pair, or null when the pair holds none. The library's flag
/// says whether the pair is consistent, and it reports a pair that nothing has filled as
/// consistent, so an empty identifier counts as missing too.
const xtypes::TypeIdentifier* completeIdentifier(const xtypes::TypeIdentifierPair& ids);

using RegisterFunction = void (*)(xtypes::TypeIdentifierPair&);

/// One structure being registered. Each member step returns false when the registration
/// has to end; the structure is then not registered, and what the steps registered before
/// (the string type, an array type, a member's own type) stays registered.
class StructTypeObject {
public:
    StructTypeObject(RegistrationSite site, const char* registryName);
    ~StructTypeObject();

    /// True when the registry holds the structure already; the pair then holds its identifiers.
    bool registered(xtypes::TypeIdentifierPair& ids) const;

    /// A member of a type the registry must hold already (a basic type).
    bool basic(xtypes::MemberId id, const char* member, const char* typeName, int line);

    /// An unbounded string member; the first registration that misses the string type registers it.
    bool string(xtypes::MemberId id, const char* member, const char* typeName, int line);

    /// A member whose type has a registration function of its own (an enumeration, a nested
    /// structure): called when the registry misses the type; its outcome shows in the pair.
    bool registeredBy(xtypes::MemberId id, const char* member, const char* typeName, RegisterFunction registerType,
                      int line);

    /// A fixed array of a basic type, registered once under its anonymous name and shared.
    bool array(xtypes::MemberId id, const char* member, const char* arrayName, const char* elementName,
               xtypes::SBound bound, int line);

    /// Registers the appendable structure with its members into the caller's pair.
    void finish(xtypes::TypeIdentifierPair& ids, int line);

private:
    bool add(xtypes::MemberId id, const char* member, const xtypes::TypeIdentifierPair& ids, int line);

    RegistrationSite site_;
    std::string name_;
    xtypes::CompleteStructMemberSeq members_;
};

/// Registers a 32-bit enumeration whose literals are valued by position, unless the registry
/// holds its name already; the caller's pair gets its identifiers either way.
void registerEnumeration(RegistrationSite site, int line, const char* registryName,
                         std::initializer_list<const char*> literals, xtypes::TypeIdentifierPair& ids);

} // namespace dov::kiv::dds::detail::binding
