#pragma once

// The data-entity cases of every structure of vornif, pelkif and wxsimif in one list, and
// samples of them filled from a seed.

#include "PelkifDdsEntityCases.hpp"
#include "Samples.hpp"
#include "VornifDdsEntityCases.hpp"
#include "WxsimifDdsEntityCases.hpp"

namespace vorn::test::dds {

/// The cases of the three modules' structures, as the arguments of `List`.
template <template <typename...> class List>
using AllModuleEntityCases = typename Apply<typename Concat<generated::ddsimpl::vornif::AllEntityCases<TypeList>,
                                                            generated::ddsimpl::pelkif::AllEntityCases<TypeList>,
                                                            generated::ddsimpl::wxsimif::AllEntityCases<TypeList>>::type,
                                            List>::type;

} // namespace vorn::test::dds
