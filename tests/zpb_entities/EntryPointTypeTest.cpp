// The factories of every zpb binding, called the way the runtime calls them: through a pointer
// of the runtime's entry-point type, which must be exactly the factory's own type.
#include <VornifZpbImpl.hpp>
#include <VorntypesZpbImpl.hpp>
#include <pelkif/zpb/ZpbEntryPoints.hpp>
#include <vornif/zpb/ZpbEntryPoints.hpp>
#include <vorntypes/zpb/ZpbEntryPoints.hpp>

#include <pelkif/zpb/VornOutputDataImpl.hpp>

#include <dov/kiv/zpb/detail/EntryPoints.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace {

using namespace dov::kiv::zpb::detail;

// One factory of each kind and module; the declarations of the generated headers give them
// their types, and the definitions do not compile unless they agree.
static_assert(std::is_same_v<decltype(&generated_zpb_Publisher_vornif_TelFunction), PubSubEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_Subscriber_vorntypes_HafoTopicOut), PubSubEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_MrvSubscriber_pelkif_VornOutputData), PubSubEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_Client_vornif_VornCmdsSync), ClientEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_Client_pelkif_PelkCmdsAsync), ClientEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_Server_registerService_vornif_AsyncVornCmds),
                             RegisterServiceEntryPoint>);
static_assert(std::is_same_v<decltype(&generated_zpb_Server_registerService_pelkif_PelkCmds),
                             RegisterServiceEntryPoint>);

// What a data-entity factory returns, called through the runtime's type, is the interface
// the caller converts it back to.
template <typename T, typename Impl>
void expectEntityOf(DataEntityEntryPoint factory) {
    std::unique_ptr<T> entity(static_cast<T*>(factory()));
    ASSERT_NE(entity, nullptr);
    EXPECT_NE(dynamic_cast<Impl*>(entity.get()), nullptr);
}

TEST(EntryPointType, DataEntityFactoriesReturnTheirInterfaceThroughTheRuntimesType) {
    expectEntityOf<vornif::VornStatusTel, vornif::zpb::VornStatusTelImpl>(
        &generated_zpb_DataEntity_vornif_VornStatusTel);
    expectEntityOf<vorntypes::SimCentErrors, vorntypes::zpb::SimCentErrorsImpl>(
        &generated_zpb_DataEntity_vorntypes_SimCentErrors);
    expectEntityOf<pelkif::VornOutputData, pelkif::zpb::VornOutputDataImpl>(
        &generated_zpb_DataEntity_pelkif_VornOutputData);
}

} // namespace
