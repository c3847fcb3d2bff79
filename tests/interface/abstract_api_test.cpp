/*
 * Pins the C++ interface of the generated data types, command interfaces and enumerations, mostly
 * at compile time: a changed signature, base class or enumerator value stops the build rather than
 * failing a test. The static assertions compare whole member pointer types, so parameter passing,
 * return type and constness all count. The two tests at the end run the assignment operator of a
 * data interface against an in-memory implementation that logs its setter calls.
 */
#include <pelkif/pelkif.hpp>
#include <vornif/vornif.hpp>
#include <vorntypes/vorntypes.hpp>
#include <wxsimif/wxsimif.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The element types of the array aliases are const, so a holder of such an array cannot change its
// elements through it.
template <typename T>
using Ptr = std::shared_ptr<T>;
using FloatArray = dov::kiv::shared_vector<const float>;
using UintArray = dov::kiv::shared_vector<const unsigned int>;

// Basic arrays: getter by value, setter by const reference, swap by mutable reference.
static_assert(std::is_same_v<decltype(&vornif::BlockArgs::getValues), UintArray (vornif::BlockArgs::*)() const>);
// Taking the address of a member without naming an overload compiles only while there is one, so
// these assertions also break if a second setValues is added.
static_assert(std::is_same_v<decltype(&vornif::BlockArgs::setValues), void (vornif::BlockArgs::*)(const UintArray&)>);
// The mutable reference lets an implementation exchange the contents with the caller's array; a
// const array or a temporary cannot be passed.
static_assert(std::is_same_v<decltype(&vornif::BlockArgs::swapValues), void (vornif::BlockArgs::*)(UintArray&)>);
static_assert(std::is_same_v<decltype(&pelkif::VornOutputData::swapU4FsTt), void (pelkif::VornOutputData::*)(FloatArray&)>);
static_assert(std::is_same_v<decltype(&vorntypes::HafoTopicIn::getCoefficients), FloatArray (vorntypes::HafoTopicIn::*)() const>);

// Scalars, strings and enumerations.
static_assert(std::is_same_v<decltype(&vornif::StartGuidingArgs::getCamera), vorntypes::Camera (vornif::StartGuidingArgs::*)() const>);
static_assert(std::is_same_v<decltype(&vornif::StartGuidingArgs::setForce), void (vornif::StartGuidingArgs::*)(bool)>);
static_assert(std::is_same_v<decltype(&vornif::TelFunction::getMessage_time), std::string (vornif::TelFunction::*)() const>);
// The setter differs from the getter in constness too: the missing const after the parameter list
// is part of the compared type.
static_assert(std::is_same_v<decltype(&vornif::TelFunction::setMessage_time), void (vornif::TelFunction::*)(const std::string&)>);
static_assert(std::is_same_v<decltype(&wxsimif::DisturbanceParam::getIterations), unsigned int (wxsimif::DisturbanceParam::*)() const>);
static_assert(std::is_same_v<decltype(&vornif::RecordTelemArgs::getEndTimeTAI), double (vornif::RecordTelemArgs::*)() const>);

// Nested structures by shared pointer; arrays of structures as vectors without swap.
static_assert(std::is_same_v<decltype(&vornif::VornStatusTel::getAo), Ptr<vornif::AOFunction> (vornif::VornStatusTel::*)() const>);
// The pointer is taken by const reference to a shared pointer to a mutable structure, so a caller
// can pass its handle without giving it up.
static_assert(std::is_same_v<decltype(&vornif::VornStatusTel::setTel_guiding), void (vornif::VornStatusTel::*)(const Ptr<vornif::TelFunction>&)>);
static_assert(std::is_same_v<decltype(&vornif::VornNetworkPerformanceTel::getWx_sim_input_stream), Ptr<vornif::NetworkStreamStats> (vornif::VornNetworkPerformanceTel::*)() const>);
static_assert(std::is_same_v<decltype(&vorntypes::SimCentErrors::getWfs_gp1_err), std::vector<Ptr<vorntypes::CentError>> (vorntypes::SimCentErrors::*)() const>);
static_assert(std::is_same_v<decltype(&vorntypes::SimCentErrors::setWfs_pds_err), void (vorntypes::SimCentErrors::*)(const std::vector<Ptr<vorntypes::CentError>>&)>);

// Detects a member by substitution: this primary template is the answer when the specialization
// below drops out.
template <typename T, typename = void>
struct HasSwapWfs : std::false_type {};
// If T::swapWfs_gp1_err can be named, void_t gives void, which matches the primary's default
// argument, and this specialization is chosen. If it cannot, the substitution failure removes the
// specialization without an error. An overloaded or inaccessible member would also read as absent.
template <typename T>
struct HasSwapWfs<T, std::void_t<decltype(&T::swapWfs_gp1_err)>> : std::true_type {};
static_assert(!HasSwapWfs<vorntypes::SimCentErrors>::value, "arrays of structures have no swap");

// AOFunction carries TelFunction's members as its own and is unrelated to it.
static_assert(std::is_same_v<decltype(&vornif::AOFunction::getName), std::string (vornif::AOFunction::*)() const>);
static_assert(std::is_same_v<decltype(&vornif::AOFunction::setMessage_time), void (vornif::AOFunction::*)(const std::string&)>);
static_assert(std::is_same_v<decltype(&vornif::AOFunction::getLast_switch_time), std::string (vornif::AOFunction::*)() const>);
static_assert(!std::is_base_of_v<vornif::TelFunction, vornif::AOFunction>);
// Without the base class relation the shared pointers do not convert either, so an AOFunction
// handle cannot be passed to a setter such as setTel_guiding.
static_assert(!std::is_convertible_v<Ptr<vornif::AOFunction>, Ptr<vornif::TelFunction>>);
static_assert(std::is_base_of_v<dov::kiv::ps::DataEntity<vornif::AOFunction>, vornif::AOFunction>);
static_assert(std::is_base_of_v<dov::kiv::ps::DataEntityBase, vornif::AOFunction>);
// The declval of a const reference shows that clone can be called on a const entity; the result is
// a unique pointer, so the caller owns the copy.
static_assert(std::is_same_v<decltype(std::declval<const vornif::AOFunction&>().clone()), std::unique_ptr<vornif::AOFunction>>);
// The virtual destructor is what lets the unique pointer from clone delete an implementation
// through the interface type.
static_assert(std::is_abstract_v<vornif::AOFunction> && std::has_virtual_destructor_v<vornif::AOFunction>);

// Command interfaces.
static_assert(std::is_same_v<decltype(&vornif::VornCmds::SetCOpt), std::string (vornif::VornCmds::*)(const Ptr<vorntypes::CentOpt>&)>);
static_assert(std::is_same_v<decltype(&vornif::VornCmds::SetTelTipTiltSource), std::string (vornif::VornCmds::*)(vorntypes::Camera)>);
static_assert(std::is_same_v<decltype(&vornif::VornCmds::StopDisturbanceInjection), std::string (vornif::VornCmds::*)(double)>);
static_assert(std::is_same_v<decltype(&vornif::VornCmds::GetConfig), std::string (vornif::VornCmds::*)(const std::string&)>);
static_assert(std::is_same_v<decltype(&vornif::VornCmds::Ping), std::string (vornif::VornCmds::*)()>);
static_assert(std::is_same_v<decltype(&vornif::AsyncVornCmds::Ping), boost::future<std::string> (vornif::AsyncVornCmds::*)()>);
static_assert(std::is_same_v<decltype(&pelkif::PelkCmds::StartGuiding), std::string (pelkif::PelkCmds::*)(uint8_t)>);
// Unlike the GetConfig of VornCmds, which takes a string, this one takes no argument.
static_assert(std::is_same_v<decltype(&pelkif::PelkCmds::GetConfig), std::string (pelkif::PelkCmds::*)()>);
static_assert(std::is_same_v<decltype(&pelkif::AsyncPelkCmds::SetMode), boost::future<std::string> (pelkif::AsyncPelkCmds::*)(const Ptr<vorntypes::VornMode>&)>);
static_assert(std::is_same_v<decltype(&wxsimif::WxSimCmds::StartDisturbance), std::string (wxsimif::WxSimCmds::*)(const Ptr<wxsimif::DisturbanceParam>&)>);
static_assert(std::is_base_of_v<vornif::VornCmds, vornif::VornCmdsSync> && std::is_base_of_v<dov::kiv::rr::ClientRrEntity, vornif::VornCmdsSync>);
static_assert(std::is_base_of_v<vornif::AsyncVornCmds, vornif::VornCmdsAsync> && std::is_base_of_v<dov::kiv::rr::ClientRrEntity, vornif::VornCmdsAsync>);
static_assert(std::is_base_of_v<dov::kiv::rr::RrEntity, vornif::AsyncVornCmds>);
// The two interfaces share method names such as Ping with different return types. Deriving one
// from the other would not compile, since an override cannot turn std::string into a future.
static_assert(!std::is_base_of_v<vornif::VornCmds, vornif::AsyncVornCmds>);

// Enumerations: unsigned, numbered by position.
static_assert(std::is_same_v<std::underlying_type_t<vorntypes::Camera>, unsigned int>);
// Checking a late enumerator also guards those before it: with numbering by position, one inserted
// ahead of WFS_PDS would make it 9.
static_assert(vorntypes::CAMERA_NONE == 0 && vorntypes::WFS_PDS == 8);
static_assert(vorntypes::TEL_NONE == 14 && vorntypes::NONE == 3);
static_assert(vorntypes::HIGH_ORDER_CASCADE_WITH_HAFO_TT == 5);
// Enumerators with the same ending have different numbers in the two enumerations, 4 and 5 for M4,
// so a number from one must not be used as the other.
static_assert(vornif::DIST_M4 == 4 && vornif::TELEM_M4 == 5 && vornif::TELEM_MODAL_OUT == 4);

// A plain in-memory BlockArgs that records which accessors were used.
class RecordingBlockArgs : public vornif::BlockArgs {
public:
    using vornif::BlockArgs::operator=;

    // Copies the whole object, the call log included.
    std::unique_ptr<vornif::BlockArgs> clone() const override { return std::make_unique<RecordingBlockArgs>(*this); }
    // The key methods agree with each other: there is no key, so no two entities have equal keys
    // and cloneKey returns an empty entity.
    bool keyEquals(const vornif::BlockArgs&) const override { return false; }
    std::unique_ptr<vornif::BlockArgs> cloneKey() const override { return std::make_unique<RecordingBlockArgs>(); }
    bool hasKey() const override { return false; }

    std::string getBlockName() const override { return name; }
    void setBlockName(const std::string& value) override {
        name = value;
        calls.push_back("setBlockName");
    }
    UintArray getValues() const override { return values; }
    void setValues(const UintArray& value) override {
        // Builds a new array from the elements instead of assigning the handle, so the target has
        // storage of its own; the test's comparison of data() relies on this.
        values = UintArray(value.begin(), value.end());
        calls.push_back("setValues");
    }
    void swapValues(UintArray& value) override {
        // Goes through setValues, so one swap logs "setValues" and then "swapValues".
        setValues(value);
        calls.push_back("swapValues");
    }

    // Public, so that a test can fill an entity without adding to the log.
    std::string name;
    UintArray values;
    std::vector<std::string> calls;
};

TEST(DataClassAssignment, CopiesEveryMemberThroughGetterAndSetter) {
    RecordingBlockArgs source;
    source.name = "blk";
    source.values = UintArray{1, 2, 3, 4, 5};
    RecordingBlockArgs target;
    vornif::BlockArgs& targetAsInterface = target;
    // Assigned through the interface on purpose. Between two RecordingBlockArgs the class's own
    // copy assignment would be chosen, and it would also copy the source's empty log over the
    // target's.
    targetAsInterface = source;
    EXPECT_EQ(target.name, "blk");
    EXPECT_EQ(target.values, source.values);
    EXPECT_NE(target.values.data(), source.values.data());
    // The exact list shows that each setter ran once, in this order, and that swapValues, which
    // could have altered the source, was not used.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"setBlockName", "setValues"}));
}

TEST(DataClassAssignment, SelfAssignmentLeavesTheEntityUnchanged) {
    RecordingBlockArgs entity;
    entity.name = "same";
    entity.values = UintArray{7, 8};
    vornif::BlockArgs& asInterface = entity;
    // Even if the assignment runs the setters on the entity itself, {7, 8} survives, because
    // setValues builds the new array before it replaces the old one.
    asInterface = entity;
    EXPECT_EQ(entity.name, "same");
    EXPECT_EQ(entity.values, (UintArray{7, 8}));
}

} // namespace
