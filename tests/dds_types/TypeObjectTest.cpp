// The type objects that the vornif, pelkif and wxsimif type supports register, read back from Fast DDS's registry.

#include "Samples.hpp"
#include "Vornif_DdsTypeObjectSupport.hpp"

#include <dov/kiv/testing/FastDdsLogCapture.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObjectUtils.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
namespace xtypes = eprosima::fastdds::dds::xtypes;
using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::RETCODE_OK;

// The factory is a singleton, so the tests of one process share this registry and see what earlier
// tests registered. The tests that need a type to be new check for that themselves.
xtypes::ITypeObjectRegistry& registry()
{
    return DomainParticipantFactory::get_instance()->type_object_registry();
}

// Looks a name up and returns the complete one of its two identifiers. A failed lookup is reported
// with EXPECT because the fatal ASSERT macros need a function that returns void; the caller then
// goes on with whatever the empty pair yields. The result is returned by value, so it doesn't
// depend on the local pair.
xtypes::TypeIdentifier completeIdOf(const std::string& name)
{
    xtypes::TypeIdentifierPair ids;
    EXPECT_EQ(registry().get_type_identifiers(name, ids), RETCODE_OK) << name << " is not registered";
    bool consistent = false;
    const xtypes::TypeIdentifier& id = xtypes::TypeObjectUtils::retrieve_complete_type_identifier(ids, consistent);
    EXPECT_TRUE(consistent) << name;
    return id;
}

xtypes::TypeObject typeObjectOf(const std::string& name)
{
    xtypes::TypeObject object;
    EXPECT_EQ(registry().get_type_object(completeIdOf(name), object), RETCODE_OK) << name;
    return object;
}

// Asks the registry without failing the test, unlike completeIdOf, so that a test can also expect
// a type to be absent.
bool registered(const std::string& name)
{
    xtypes::TypeIdentifierPair ids;
    return registry().get_type_identifiers(name, ids) == RETCODE_OK;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// These constants are initialised in the order they stand here, and kTelFunction copies kString,
// so kString has to come first.
const std::string kString = "anonymous_string_unbounded";
const std::string kPrefix = "generated::dds_::vornif::";

const Members kTelFunction{{"name", kString},    {"active", "_bool"},   {"enabled", "_bool"},
                           {"status", kString},  {"message", kString},  {"message_time", kString}};

Members aoFunction()
{
    // The six members of TelFunction come first and the two added ones follow, so "source" is
    // expected at member id 6 and "last_switch_time" at 7. This is the flattened form: the
    // structure repeats the members and names no base type.
    Members m = kTelFunction;
    m.emplace_back("source", kString);
    m.emplace_back("last_switch_time", kString);
    return m;
}

Members networkPerformance()
{
    Members m{{"quality", "_bool"}, {"sim", "_bool"}};
    for (const char* stream :
         {"m4_input_stream", "m4_output_stream", "m5_input_stream", "m5_output_stream", "ms_output_stream",
          "pds_img_input_stream", "pds_wfs_input_stream", "gp1_img_input_stream", "gp2_img_input_stream",
          "gp3_img_input_stream", "gp1_wfs_input_stream", "gp2_wfs_input_stream", "gp3_wfs_input_stream",
          "pfs_input_stream", "pfs_output_stream", "ins_aowfc_input_stream", "ins_aowfc_output_stream",
          "wx_sim_input_stream"})
    {
        // The streams follow the two flags, so "m4_input_stream" is expected at member id 2. The
        // order of this list matters, since the test compares members by position.
        m.emplace_back(stream, kPrefix + "NetworkStreamStats");
    }
    return m;
}

// One expected structure. The second text of a member is the name under which its type is
// registered, not a C++ type name, and the test passes it to completeIdOf.
struct TypeObjectCase
{
    std::string module;
    std::string name;
    Members members;

    // For the module "vornif" and the name "BlockArgs" this gives
    // "generated::dds_::vornif::BlockArgs", which is both the key in the registry and the type
    // name expected in the object's header.
    std::string registryName() const { return "generated::dds_::" + module + "::" + name; }
};

std::vector<TypeObjectCase> typeObjectCases()
{
    const std::string array2 = "anonymous_array_float_2";
    std::vector<TypeObjectCase> cases{
        {"vornif", "StartGuidingArgs", {{"camera", "generated::dds_::vorntypes::Camera"}, {"force", "_bool"}}},
        {"vornif", "BlockArgs", {{"blockName", kString}, {"values", "anonymous_array_uint32_t_5"}}},
        {"vornif", "ApplyParamsArgs", {{"target", kString}, {"reset", "_bool"}}},
        {"vornif", "InjectDisturbanceArgs",
         {{"injectionPoint", kPrefix + "DisturbanceInjectionInterface"}, {"startTimeTAI", "_double"}}},
        {"vornif", "RecordTelemArgs",
         {{"recordingPoint", kPrefix + "TelemExtractionInterface"}, {"startTimeTAI", "_double"}, {"endTimeTAI", "_double"}}},
        {"vornif", "TelFunction", kTelFunction},
        {"vornif", "AOFunction", aoFunction()},
        {"vornif", "VornStatusTel",
         {{"quality", "_bool"}, {"sim", "_bool"}, {"status", kString}, {"tel_guiding", kPrefix + "TelFunction"},
          {"gp_centering", kPrefix + "TelFunction"}, {"m1_offload", kPrefix + "TelFunction"}, {"ao", kPrefix + "AOFunction"}}},
        {"vornif", "VornPerformanceTel",
         {{"quality", "_bool"}, {"sim", "_bool"}, {"centering_err_x", "_float"}, {"centering_err_y", "_float"},
          {"pointing_err_dec", "_float"}, {"pointing_err_ra", "_float"}, {"field_orient", "_float"},
          {"plate_scale_err", "_float"}, {"m4_registration_x", "_float"}, {"m4_registration_y", "_float"},
          {"m4_registration_rot", "_float"}}},
        {"vornif", "VornPerformanceControl",
         {{"quality", "_bool"}, {"sim", "_bool"}, {"gp_centering_valid", "_bool"}, {"gp_centering_gp1", array2},
          {"gp_centering_gp2", array2}, {"gp_centering_gp3", array2}, {"ms_fs", array2}, {"u4_fs", array2},
          {"u5_fs", array2}, {"u5_act", array2}}},
        {"vornif", "NetworkStreamStats",
         {{"data_transit", "_bool"}, {"valid_packets", "_uint32_t"}, {"invalid_packets", "_uint32_t"}, {"period", "_float"}}},
        {"vornif", "VornNetworkPerformanceTel", networkPerformance()},
        {"vornif", "VornException", {{"dummy", "_byte"}}},
    };
    // The placeholders of commands are all expected to have a single octet member named "dummy",
    // also where the command has an argument structure, as StartGuiding does.
    for (const char* command :
         {"SetCOpt", "SetCRef", "Handover", "GetCRef", "GetCOpt", "GetConfig", "Ping", "AddLog", "DisableTRSMonitoring",
          "EnableTRSMonitoring", "GetCommInterfaces", "StartGuiding", "StopGuiding", "EnableTelIF", "DisableTelIF",
          "EnableGPCentering", "DisableGPCentering", "EnableM1Offload", "DisableM1Offload", "SetTelTipTiltSource",
          "SetSwitchBlock", "GetSwitchBlock", "EnableCoProcessingTask", "DisableCoProcessingTask",
          "ResetCoProcessingTask", "ApplyParamsToCoProcessingTask", "InjectDisturbance", "StopDisturbanceInjection",
          "RecordTelemetry", "StopTelemetryRecording"})
    {
        cases.push_back({"vornif", std::string("VornCmds_") + command + "_In", {{"dummy", "_byte"}}});
    }
    const Members arrays{{"u4FsTt", array2}, {"u5FsTt", array2}, {"msFsTt", array2},
                         {"gp1Cmd", array2}, {"gp2Cmd", array2}, {"gp3Cmd", array2}};
    // The flags go after all six arrays, not next to their own: "u4FsTt" has member id 0 and
    // "u4FsTtValid" has 6. The loop runs over the separate list `arrays` because appending to the
    // vector it iterates could invalidate its iterators.
    Members outputs = arrays;
    for (const auto& [name, type] : arrays)
    {
        outputs.emplace_back(name + "Valid", "_bool");
    }
    cases.push_back({"pelkif", "VornOutputData", outputs});
    cases.push_back({"pelkif", "PelkException", {{"dummy", "_byte"}}});
    for (const char* command :
         {"Handover", "StartGuiding", "SetCRef", "SetCOpt", "SetMode", "GetCRef", "GetCOpt", "GetControlMode",
          "GetActiveCameraFs", "EnableGPCentering", "DisableGPCentering", "GetConfig"})
    {
        cases.push_back({"pelkif", std::string("PelkCmds_") + command + "_In", {{"dummy", "_byte"}}});
    }
    cases.push_back({"wxsimif", "DisturbanceParam",
                     {{"wfDisturbanceFileName", kString}, {"fieldDisturbanceFileNameGpA", kString},
                      {"fieldDisturbanceFileNameGpB", kString}, {"fieldDisturbanceFileNameGpC", kString},
                      {"iterations", "_uint32_t"}}});
    // The command takes a DisturbanceParam; its placeholder holds the octet all the same.
    for (const char* placeholder : {"WxSimException", "WxSimCmds_StartDisturbance_In", "WxSimCmds_StopDisturbance_In"})
    {
        cases.push_back({"wxsimif", placeholder, {{"dummy", "_byte"}}});
    }
    return cases;
}

/// Registers every type through its type support, as Fast DDS does when a participant
/// registers the type, twice; the second registration changes nothing.
template <typename... PubSub>
struct Registrations
{
    // The fold over the comma operator handles the types from left to right, so a type may find
    // its member types already registered by an earlier one.
    static void run()
    {
        (registerTwice<PubSub>(), ...);
    }

    template <typename P>
    static void registerTwice()
    {
        P support;
        support.register_type_object_representation();
        // A copy, so that it keeps the state after the first registration while the same support
        // registers again below. The second support object starts without identifiers and has to
        // arrive at the same pair through the registry.
        const xtypes::TypeIdentifierPair first = support.type_identifiers();
        // TK_NONE is the discriminator of an empty identifier, so a registration that left nothing
        // behind would show here.
        EXPECT_NE(first.type_identifier1()._d(), xtypes::TK_NONE) << support.get_name();
        P again;
        again.register_type_object_representation();
        support.register_type_object_representation();
        EXPECT_EQ(again.type_identifiers(), first) << support.get_name();
        EXPECT_EQ(support.type_identifiers(), first) << support.get_name();
    }
};

class TypeObjects : public ::testing::TestWithParam<TypeObjectCase>
{
protected:
    // Runs once before the first test of the suite, also when a filter picks a single case. The
    // cases look types up by name and register nothing themselves.
    static void SetUpTestSuite() { AllPubSubTypes<Registrations>::run(); }
};

TEST_P(TypeObjects, AreAppendableStructuresWithTheMembersInOrder)
{
    const TypeObjectCase& c = GetParam();
    const xtypes::TypeObject object = typeObjectOf(c.registryName());
    // These two checks are fatal because the lines after them read the union branches that the
    // discriminators select.
    ASSERT_EQ(object._d(), xtypes::EK_COMPLETE);
    ASSERT_EQ(object.complete()._d(), xtypes::TK_STRUCTURE);
    const xtypes::CompleteStructType& type = object.complete().struct_type();

    // Appendable, and neither nested nor with member ids hashed from the names, which fits the ids
    // by position checked below.
    EXPECT_EQ(type.struct_flags(),
              xtypes::TypeObjectUtils::build_struct_type_flag(xtypes::ExtensibilityKind::APPENDABLE, false, false));
    // No base type is expected for any case, AOFunction included, whose members are listed in
    // full.
    EXPECT_EQ(type.header().base_type()._d(), xtypes::TK_NONE);
    EXPECT_EQ(type.header().detail().type_name().to_string(), c.registryName());

    const xtypes::StructMemberFlag flags = xtypes::TypeObjectUtils::build_struct_member_flag(
        xtypes::TryConstructFailAction::DISCARD, false, false, false, false);
    // Fatal, because the loop below indexes both sequences with the same counter.
    ASSERT_EQ(type.member_seq().size(), c.members.size());
    for (size_t i = 0; i < c.members.size(); ++i)
    {
        const xtypes::CompleteStructMember& member = type.member_seq()[i];
        SCOPED_TRACE(c.members[i].first);
        EXPECT_EQ(member.common().member_id(), i);
        EXPECT_EQ(member.common().member_flags(), flags);
        EXPECT_EQ(member.detail().name().to_string(), c.members[i].first);
        // Compares the identifier stored in the member with the one the registry gives for the
        // expected type name. For a nested structure this ties the member to the complete type
        // object registered under that name.
        EXPECT_EQ(member.common().member_type_id(), completeIdOf(c.members[i].second));
    }
}

// Test names may hold only letters, digits and underscores, so the registry name with its colons
// can't serve. The case of TelFunction is named "vornif_TelFunction".
INSTANTIATE_TEST_SUITE_P(Registry, TypeObjects, ::testing::ValuesIn(typeObjectCases()),
                         [](const auto& info) { return info.param.module + "_" + info.param.name; });

TEST(ArrayTypeObjects, ArePlainArraysOfOneBoundSharedByName)
{
    // VornPerformanceControl has members of two floats and BlockArgs one of five unsigned
    // integers, so these two registrations bring in both array types. The test therefore also
    // works when it runs alone.
    vornif::VornPerformanceControlPubSubType().register_type_object_representation();
    vornif::BlockArgsPubSubType().register_type_object_representation();
    const std::pair<const char*, std::pair<xtypes::SBound, uint8_t>> arrays[] = {
        {"anonymous_array_float_2", {2, xtypes::TK_FLOAT32}},
        {"anonymous_array_uint32_t_5", {5, xtypes::TK_UINT32}},
    };
    for (const auto& [name, facts] : arrays)
    {
        SCOPED_TRACE(name);
        const xtypes::TypeIdentifier id = completeIdOf(name);
        // A small plain array is one whose bounds fit an octet, here 2 and 5. It is described
        // wholly by its identifier, so there is no type object to fetch.
        ASSERT_EQ(id._d(), xtypes::TI_PLAIN_ARRAY_SMALL);
        const xtypes::PlainArraySElemDefn& array = id.array_sdefn();
        // The element is a primitive type, whose identifier is the same in the minimal and the
        // complete form, hence EK_BOTH.
        EXPECT_EQ(array.header().equiv_kind(), xtypes::EK_BOTH);
        EXPECT_EQ(array.header().element_flags(), 0);
        // A sequence with one bound means one dimension: {2} for the float array.
        EXPECT_EQ(array.array_bound_seq(), xtypes::SBoundSeq{facts.first});
        EXPECT_EQ(array.element_identifier()->_d(), facts.second);
    }
}

TEST(EnumerationTypeObjects, ListTheLiteralsByPositionWithoutDefault)
{
    // The enumerations are registered as the types of the `injectionPoint` and `recordingPoint`
    // members, not by a type support of their own.
    vornif::InjectDisturbanceArgsPubSubType().register_type_object_representation();
    vornif::RecordTelemArgsPubSubType().register_type_object_representation();
    const std::pair<std::string, std::vector<std::string>> enums[] = {
        {"DisturbanceInjectionInterface", {"DIST_ALL", "DIST_TT_IN", "DIST_TT_OUT", "DIST_MODAL_IN", "DIST_M4"}},
        {"TelemExtractionInterface",
         {"TELEM_ALL", "TELEM_TT_IN", "TELEM_TT_OUT", "TELEM_MODAL_IN", "TELEM_MODAL_OUT", "TELEM_M4"}},
    };
    for (const auto& [name, literals] : enums)
    {
        SCOPED_TRACE(name);
        const xtypes::TypeObject object = typeObjectOf(kPrefix + name);
        ASSERT_EQ(object.complete()._d(), xtypes::TK_ENUM);
        const xtypes::CompleteEnumeratedType& type = object.complete().enumerated_type();
        EXPECT_EQ(type.header().common().bit_bound(), 32);
        ASSERT_EQ(type.literal_seq().size(), literals.size());
        for (size_t i = 0; i < literals.size(); ++i)
        {
            // Values count from 0 in the order of the list, so DIST_M4 has to be 4 and TELEM_M4
            // has to be 5. A literal inserted in the middle shifts the values of those after it.
            EXPECT_EQ(type.literal_seq()[i].common().value(), static_cast<int32_t>(i));
            EXPECT_EQ(type.literal_seq()[i].common().flags(), xtypes::TypeObjectUtils::build_enumerated_literal_flag(false));
            EXPECT_EQ(type.literal_seq()[i].detail().name().to_string(), literals[i]);
        }
    }
}

// Follows which types a registration brings along, by asking the registry before and after. The
// steps build on each other: TelFunction has to be still absent after AOFunction for the last
// check to show that VornStatusTel registered it.
TEST(MemberRegistrations, RunOnlyWhenTheRegistryMissesTheMemberType)
{
    // What is registered stays registered for the whole process.
    for (const char* name : {"StartGuidingArgs", "InjectDisturbanceArgs", "DisturbanceInjectionInterface",
                             "AOFunction", "TelFunction"})
    {
        if (registered(kPrefix + name))
        {
            // When the TypeObjects suite ran earlier in the same process, these names are already
            // there and the absence checks below would fail, so the test is skipped instead.
            GTEST_SKIP() << "needs a process in which " << name << " is not registered yet";
        }
    }
    // A placeholder does not register the argument structure of its command.
    vornif::VornCmds_StartGuiding_InPubSubType().register_type_object_representation();
    vornif::VornCmds_InjectDisturbance_InPubSubType().register_type_object_representation();
    EXPECT_FALSE(registered(kPrefix + "StartGuidingArgs"));
    EXPECT_FALSE(registered(kPrefix + "InjectDisturbanceArgs"));
    EXPECT_FALSE(registered(kPrefix + "DisturbanceInjectionInterface"));

    // A flattened AOFunction names no base, so TelFunction stays unregistered.
    vornif::AOFunctionPubSubType().register_type_object_representation();
    EXPECT_TRUE(registered(kPrefix + "AOFunction"));
    EXPECT_FALSE(registered(kPrefix + "TelFunction"));

    // VornStatusTel has three members of type TelFunction and one of type AOFunction. AOFunction
    // is in the registry by now and TelFunction isn't, so this registration has to add the missing
    // one.
    vornif::VornStatusTelPubSubType().register_type_object_representation();
    EXPECT_TRUE(registered(kPrefix + "TelFunction"));
}

/// Registers each type for the first time on several threads at once, released together, each
/// through a type support of its own, as participants made at once on several threads do.
template <typename... PubSub>
struct RacingRegistrations
{
    static constexpr int kThreads = 8;

    // The types take their turn one after another, since race() joins its threads before it
    // returns. Threads compete over the same type, not over different ones.
    static void run()
    {
        (race<PubSub>(), ...);
    }

    template <typename P>
    static void race()
    {
        P probe;
        if (registered(probe.get_name()))
        {
            // With the name already in the registry there would be no first registration left to
            // race for.
            return;  // registered by a type registered before it in this process
        }
        // Filled to its full size before the threads start, because they hold references to its
        // elements and growing the vector would move them.
        std::vector<P> supports(kThreads);
        std::mutex mutex;
        std::condition_variable start;
        int ready = 0;
        std::vector<std::thread> threads;
        for (P& support : supports)
        {
            threads.emplace_back([&] {
                {
                    // The lock ends with this block, before the registration. Held any longer, it
                    // would make the threads register one by one.
                    std::unique_lock<std::mutex> lock(mutex);
                    ++ready;
                    start.notify_all();
                    // Works as a barrier: the first seven threads wait, the eighth raises `ready`
                    // to 8, finds the condition met and has woken the others. The predicate also
                    // covers spurious wakeups.
                    start.wait(lock, [&] { return ready == kThreads; });
                }
                support.register_type_object_representation();
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        xtypes::TypeIdentifierPair inRegistry;
        // Leaves race() for this type only; run() goes on with the next one.
        ASSERT_EQ(registry().get_type_identifiers(probe.get_name(), inRegistry), RETCODE_OK) << probe.get_name();
        for (const P& support : supports)
        {
            // A support whose thread came second must still hold the identifiers that the registry
            // kept, not an empty or a different pair.
            EXPECT_EQ(support.type_identifiers(), inRegistry) << probe.get_name();
        }
    }
};

// Nothing else registers types in this test's process, so every type is met here for the first
// time: every type support ends with the registry's identifiers, and none reports a conflict.
TEST(TypeObjectRegistrations, MadeAtOnceOnSeveralThreadsAgreeWithTheRegistry)
{
    // Has to exist before the registrations start, so that it can record what they log.
    const dov::kiv::testing::FastDdsLogCapture log;
    AllPubSubTypes<RacingRegistrations>::run();
    std::vector<std::string> errors;
    for (const auto& record : log.records())
    {
        // Warnings and information messages don't count; a single error record fails the test.
        if (record.kind == eprosima::fastdds::dds::Log::Kind::Error)
        {
            errors.push_back(record.message);
        }
    }
    // The message is built only when the expectation fails, and then there is at least one error,
    // so front() isn't called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
}

} // namespace
} // namespace vorn::test::dds
