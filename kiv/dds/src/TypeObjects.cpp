#include <kiv/dds/detail/binding/TypeObjects.hpp>

#include <fastcdr/xcdr/external.hpp>
#include <fastcdr/xcdr/optional.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObject.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObjectUtils.hpp>

#include <mutex>
#include <string>

namespace dov::kiv::dds::detail::binding {

namespace {

/// Held while a type is looked up and, when the registry misses it, built and registered. Type
/// supports register their type when a participant registers them, so entities made at once on
/// several threads meet here with the same type unregistered: each would build it and register
/// it again, which the registry refuses with an error although the types agree. Recursive: a
/// structure registers the structures of its members from inside its own registration.
/// Never destroyed: entities may be made while the exit handlers run.
std::recursive_mutex& registrations() {
    static auto* const mutex = new std::recursive_mutex;
    return *mutex;
}

void logTypeObjectError(const RegistrationSite& site, int line, const std::string& message) {
    eprosima::fastdds::dds::Log::QueueLog(
        message, eprosima::fastdds::dds::Log::Context{site.source, line, site.function, "XTYPES_TYPE_REPRESENTATION"},
        eprosima::fastdds::dds::Log::Kind::Error);
}

/// Fills the pair with what the registry holds under the name; true when it holds the name.
bool lookUpType(const std::string& name, xtypes::TypeIdentifierPair& ids) {
    return eprosima::fastdds::dds::DomainParticipantFactory::get_instance()
               ->type_object_registry()
               .get_type_identifiers(name, ids) == eprosima::fastdds::dds::RETCODE_OK;
}

/// The complete identifier in the pair, or null when the pair holds none. The library's flag
/// says whether the pair is consistent, and it reports a pair that nothing has filled as
/// consistent, so an empty identifier counts as missing too.
const xtypes::TypeIdentifier* completeIdentifier(const xtypes::TypeIdentifierPair& ids) {
    bool consistent = false;
    const xtypes::TypeIdentifier& id = xtypes::TypeObjectUtils::retrieve_complete_type_identifier(ids, consistent);
    if (!consistent || id._d() == xtypes::TK_NONE) {
        return nullptr;
    }
    return &id;
}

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

StructTypeObject::StructTypeObject(RegistrationSite site, const char* registryName)
    : site_(site), name_(registryName) {}

StructTypeObject::~StructTypeObject() = default;

bool StructTypeObject::registered(xtypes::TypeIdentifierPair& ids) const {
    return lookUpType(name_, ids);
}

bool StructTypeObject::basic(xtypes::MemberId id, const char* member, const char* typeName, int line) {
    xtypes::TypeIdentifierPair ids;
    if (!lookUpType(typeName, ids)) {
        logTypeObjectError(site_, line,
                           std::string(member) + " Structure member TypeIdentifier unknown to TypeObjectRegistry.");
        return false;
    }
    return add(id, member, ids, line);
}

bool StructTypeObject::string(xtypes::MemberId id, const char* member, const char* typeName, int line) {
    xtypes::TypeIdentifierPair ids;
    if (!lookUpType(typeName, ids)) {
        const xtypes::StringSTypeDefn definition = xtypes::TypeObjectUtils::build_string_s_type_defn(0);
        if (xtypes::TypeObjectUtils::build_and_register_s_string_type_identifier(definition, typeName, ids, false) ==
            eprosima::fastdds::dds::RETCODE_BAD_PARAMETER) {
            logTypeObjectError(
                site_, line, std::string(typeName) + " already registered in TypeObjectRegistry for a different type.");
        }
    }
    return add(id, member, ids, line);
}

bool StructTypeObject::registeredBy(xtypes::MemberId id, const char* member, const char* typeName,
                                    RegisterFunction registerType, int line) {
    xtypes::TypeIdentifierPair ids;
    if (!lookUpType(typeName, ids)) {
        registerType(ids);
    }
    return add(id, member, ids, line);
}

bool StructTypeObject::array(xtypes::MemberId id, const char* member, const char* arrayName, const char* elementName,
                             xtypes::SBound bound, int line) {
    xtypes::TypeIdentifierPair ids;
    if (!lookUpType(arrayName, ids)) {
        if (!lookUpType(elementName, ids)) {
            logTypeObjectError(site_, line, "Array element TypeIdentifier unknown to TypeObjectRegistry.");
            return false;
        }
        const xtypes::TypeIdentifier* element = completeIdentifier(ids);
        if (element == nullptr) {
            logTypeObjectError(site_, line, "Array element TypeIdentifier inconsistent.");
            return false;
        }
        eprosima::fastcdr::external<xtypes::TypeIdentifier> elementId{new xtypes::TypeIdentifier(*element)};
        const xtypes::EquivalenceKind equivalence =
            ids.type_identifier2()._d() == xtypes::TK_NONE ? xtypes::EK_BOTH : xtypes::EK_COMPLETE;
        const xtypes::PlainCollectionHeader header =
            xtypes::TypeObjectUtils::build_plain_collection_header(equivalence, 0);
        xtypes::SBoundSeq bounds;
        xtypes::TypeObjectUtils::add_array_dimension<xtypes::SBound>(bounds, bound);
        const xtypes::PlainArraySElemDefn definition =
            xtypes::TypeObjectUtils::build_plain_array_s_elem_defn(header, bounds, elementId);
        if (xtypes::TypeObjectUtils::build_and_register_s_array_type_identifier(definition, arrayName, ids) ==
            eprosima::fastdds::dds::RETCODE_BAD_PARAMETER) {
            logTypeObjectError(site_, line,
                               std::string(arrayName) +
                                   " already registered in TypeObjectRegistry for a different type.");
        }
    }
    return add(id, member, ids, line);
}

void StructTypeObject::finish(xtypes::TypeIdentifierPair& ids, int line) {
    const xtypes::StructTypeFlag flags =
        xtypes::TypeObjectUtils::build_struct_type_flag(xtypes::ExtensibilityKind::APPENDABLE, false, false);
    const xtypes::CompleteTypeDetail detail = xtypes::TypeObjectUtils::build_complete_type_detail(
        eprosima::fastcdr::optional<xtypes::AppliedBuiltinTypeAnnotations>(),
        eprosima::fastcdr::optional<xtypes::AppliedAnnotationSeq>(), name_);
    const xtypes::CompleteStructHeader header =
        xtypes::TypeObjectUtils::build_complete_struct_header(xtypes::TypeIdentifier(), detail);
    const xtypes::CompleteStructType type =
        xtypes::TypeObjectUtils::build_complete_struct_type(flags, header, members_);
    if (xtypes::TypeObjectUtils::build_and_register_struct_type_object(type, name_, ids) ==
        eprosima::fastdds::dds::RETCODE_BAD_PARAMETER) {
        logTypeObjectError(site_, line, name_ + " already registered in TypeObjectRegistry for a different type.");
    }
}

bool StructTypeObject::add(xtypes::MemberId id, const char* member, const xtypes::TypeIdentifierPair& ids, int line) {
    const xtypes::StructMemberFlag flags = xtypes::TypeObjectUtils::build_struct_member_flag(
        xtypes::TryConstructFailAction::DISCARD, false, false, false, false);
    const xtypes::TypeIdentifier* type = completeIdentifier(ids);
    if (type == nullptr) {
        logTypeObjectError(site_, line, std::string("Structure ") + member + " member TypeIdentifier inconsistent.");
        return false;
    }
    const xtypes::CommonStructMember common = xtypes::TypeObjectUtils::build_common_struct_member(id, flags, *type);
    const xtypes::CompleteMemberDetail detail = xtypes::TypeObjectUtils::build_complete_member_detail(
        member, eprosima::fastcdr::optional<xtypes::AppliedBuiltinMemberAnnotations>(),
        eprosima::fastcdr::optional<xtypes::AppliedAnnotationSeq>());
    xtypes::TypeObjectUtils::add_complete_struct_member(
        members_, xtypes::TypeObjectUtils::build_complete_struct_member(common, detail));
    return true;
}

} // namespace

void registerStructure(RegistrationSite site, int line, const char* registryName,
                       std::initializer_list<TypeObjectMember> members, xtypes::TypeIdentifierPair& ids) {
    const std::lock_guard<std::recursive_mutex> one(registrations());
    StructTypeObject type(site, registryName);
    if (type.registered(ids)) {
        return;
    }
    xtypes::MemberId id = 0;
    for (const TypeObjectMember& member : members) {
        bool added = false;
        switch (member.kind) {
        case TypeObjectMember::basic:
            added = type.basic(id, member.name, member.typeName, member.line);
            break;
        case TypeObjectMember::string:
            added = type.string(id, member.name, member.typeName, member.line);
            break;
        case TypeObjectMember::array:
            added = type.array(id, member.name, member.typeName, member.elementName, member.bound, member.line);
            break;
        case TypeObjectMember::registeredBy:
            added = type.registeredBy(id, member.name, member.typeName, member.registerType, member.line);
            break;
        }
        if (!added) {
            return;
        }
        ++id;
    }
    type.finish(ids, line);
}

void registerEnumeration(RegistrationSite site, int line, const char* registryName,
                         std::initializer_list<const char*> literals, xtypes::TypeIdentifierPair& ids) {
    const std::lock_guard<std::recursive_mutex> one(registrations());
    if (lookUpType(registryName, ids)) {
        return;
    }
    const xtypes::CommonEnumeratedHeader common = xtypes::TypeObjectUtils::build_common_enumerated_header(32, false);
    const xtypes::CompleteTypeDetail detail = xtypes::TypeObjectUtils::build_complete_type_detail(
        eprosima::fastcdr::optional<xtypes::AppliedBuiltinTypeAnnotations>(),
        eprosima::fastcdr::optional<xtypes::AppliedAnnotationSeq>(), registryName);
    const xtypes::CompleteEnumeratedHeader header =
        xtypes::TypeObjectUtils::build_complete_enumerated_header(common, detail, false);
    xtypes::CompleteEnumeratedLiteralSeq sequence;
    int32_t value = 0;
    for (const char* literal : literals) {
        const xtypes::EnumeratedLiteralFlag flags = xtypes::TypeObjectUtils::build_enumerated_literal_flag(false);
        const xtypes::CommonEnumeratedLiteral commonLiteral =
            xtypes::TypeObjectUtils::build_common_enumerated_literal(value++, flags);
        const xtypes::CompleteMemberDetail literalDetail = xtypes::TypeObjectUtils::build_complete_member_detail(
            literal, eprosima::fastcdr::optional<xtypes::AppliedBuiltinMemberAnnotations>(),
            eprosima::fastcdr::optional<xtypes::AppliedAnnotationSeq>());
        xtypes::TypeObjectUtils::add_complete_enumerated_literal(
            sequence, xtypes::TypeObjectUtils::build_complete_enumerated_literal(commonLiteral, literalDetail));
    }
    const xtypes::CompleteEnumeratedType type =
        xtypes::TypeObjectUtils::build_complete_enumerated_type(0, header, sequence);
    if (xtypes::TypeObjectUtils::build_and_register_enumerated_type_object(type, registryName, ids) ==
        eprosima::fastdds::dds::RETCODE_BAD_PARAMETER) {
        logTypeObjectError(
            site, line, std::string(registryName) + " already registered in TypeObjectRegistry for a different type.");
    }
}

} // namespace dov::kiv::dds::detail::binding
