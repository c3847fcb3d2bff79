#include <pelkif/pelkif.hpp>
#include <vornif/vornif.hpp>
#include <vorntypes/vorntypes.hpp>
#include <wxsimif/wxsimif.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Trait {
    const char* type;        // as the demangled symbol names it
    bool flag;
    const char* const* libraryName;
    const char* const* name;
    const char* library;     // expected libraryName
    const char* traitName;   // expected name
};

#define VORN_TRAIT(T, B, LIB, NAME) \
    Trait{#T, B, &dov::kiv::KivTypeTraits<T, B>::libraryName, &dov::kiv::KivTypeTraits<T, B>::name, LIB, NAME}

// Every trait the four interface libraries define, in the order each library lists them.
const std::vector<Trait> kTraits = {
    VORN_TRAIT(vornif::StartGuidingArgs, true, "vornif", "vornif_StartGuidingArgs"),
    VORN_TRAIT(vornif::BlockArgs, true, "vornif", "vornif_BlockArgs"),
    VORN_TRAIT(vornif::ApplyParamsArgs, true, "vornif", "vornif_ApplyParamsArgs"),
    VORN_TRAIT(vornif::InjectDisturbanceArgs, true, "vornif", "vornif_InjectDisturbanceArgs"),
    VORN_TRAIT(vornif::RecordTelemArgs, true, "vornif", "vornif_RecordTelemArgs"),
    VORN_TRAIT(vornif::VornCmds, true, "vornif", "vornif_VornCmds"),
    VORN_TRAIT(vornif::VornCmdsSync, true, "vornif", "vornif_VornCmdsSync"),
    VORN_TRAIT(vornif::VornCmdsAsync, true, "vornif", "vornif_VornCmdsAsync"),
    VORN_TRAIT(vornif::AsyncVornCmds, false, "vornif", "vornif_AsyncVornCmds"),
    VORN_TRAIT(vornif::TelFunction, true, "vornif", "vornif_TelFunction"),
    VORN_TRAIT(vornif::AOFunction, true, "vornif", "vornif_AOFunction"),
    VORN_TRAIT(vornif::VornStatusTel, true, "vornif", "vornif_VornStatusTel"),
    VORN_TRAIT(vornif::VornPerformanceTel, true, "vornif", "vornif_VornPerformanceTel"),
    VORN_TRAIT(vornif::VornPerformanceControl, true, "vornif", "vornif_VornPerformanceControl"),
    VORN_TRAIT(vornif::NetworkStreamStats, true, "vornif", "vornif_NetworkStreamStats"),
    VORN_TRAIT(vornif::VornNetworkPerformanceTel, true, "vornif", "vornif_VornNetworkPerformanceTel"),
    VORN_TRAIT(pelkif::VornOutputData, true, "pelkif", "pelkif_VornOutputData"),
    VORN_TRAIT(pelkif::PelkCmds, true, "pelkif", "pelkif_PelkCmds"),
    VORN_TRAIT(pelkif::PelkCmdsSync, true, "pelkif", "pelkif_PelkCmdsSync"),
    VORN_TRAIT(pelkif::PelkCmdsAsync, true, "pelkif", "pelkif_PelkCmdsAsync"),
    VORN_TRAIT(pelkif::AsyncPelkCmds, false, "pelkif", "pelkif_AsyncPelkCmds"),
    VORN_TRAIT(vorntypes::InterfaceControlArgs, true, "vorntypes", "vorntypes_InterfaceControlArgs"),
    VORN_TRAIT(vorntypes::Dummy, true, "vorntypes", "vorntypes_Dummy"),
    VORN_TRAIT(vorntypes::VornMode, true, "vorntypes", "vorntypes_VornMode"),
    VORN_TRAIT(vorntypes::RefPos, true, "vorntypes", "vorntypes_RefPos"),
    VORN_TRAIT(vorntypes::CentOpt, true, "vorntypes", "vorntypes_CentOpt"),
    VORN_TRAIT(vorntypes::CentError, true, "vorntypes", "vorntypes_CentError"),
    VORN_TRAIT(vorntypes::SimCentErrors, true, "vorntypes", "vorntypes_SimCentErrors"),
    VORN_TRAIT(vorntypes::FieldStablizationTopicIn, true, "vorntypes", "vorntypes_FieldStablizationTopicIn"),
    VORN_TRAIT(vorntypes::FieldStablizationTopicOut, true, "vorntypes", "vorntypes_FieldStablizationTopicOut"),
    VORN_TRAIT(vorntypes::HafoTopicIn, true, "vorntypes", "vorntypes_HafoTopicIn"),
    VORN_TRAIT(vorntypes::HafoTopicOut, true, "vorntypes", "vorntypes_HafoTopicOut"),
    VORN_TRAIT(wxsimif::DisturbanceParam, true, "wxsimif", "wxsimif_DisturbanceParam"),
    VORN_TRAIT(wxsimif::WxSimCmds, true, "wxsimif", "wxsimif_WxSimCmds"),
    VORN_TRAIT(wxsimif::WxSimCmdsSync, true, "wxsimif", "wxsimif_WxSimCmdsSync"),
    VORN_TRAIT(wxsimif::WxSimCmdsAsync, true, "wxsimif", "wxsimif_WxSimCmdsAsync"),
    VORN_TRAIT(wxsimif::AsyncWxSimCmds, false, "wxsimif", "wxsimif_AsyncWxSimCmds"),
};

class TypeTraits : public ::testing::TestWithParam<Trait> {};

TEST_P(TypeTraits, NameTheModuleAndTheType) {
    ASSERT_NE(*GetParam().libraryName, nullptr);
    ASSERT_NE(*GetParam().name, nullptr);
    EXPECT_STREQ(*GetParam().libraryName, GetParam().library);
    EXPECT_STREQ(*GetParam().name, GetParam().traitName);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, TypeTraits, ::testing::ValuesIn(kTraits),
    [](const auto& info) { return std::string(info.param.traitName); });

// Symbols a sanitizer build adds to every library (ASan's one-definition-rule indicators and
// the like); they belong to the sanitizer, not to the library's interface.
bool sanitizerSymbol(const std::string& name) {
    for (const char* prefix : {"__odr_asan", "__asan_", "__tsan_", "__ubsan_", "__sanitizer_"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Strong dynamic symbols that a library defines, demangled.
std::set<std::string> definedSymbols(const std::string& library) {
    const std::string command = std::string(VORN_NM) + " -DC --defined-only " + library;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> out;
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe.get())) {
        std::istringstream line(buffer.data());
        std::string address, kind, name;
        line >> address >> kind;
        std::getline(line >> std::ws, name);
        // Weak and unique symbols are inline code of the headers the library includes.
        if (kind.size() == 1 && std::isupper(static_cast<unsigned char>(kind[0])) && kind != "W" && kind != "V" &&
            !sanitizerSymbol(name)) {
            out.insert(name);
        }
    }
    return out;
}

struct Library {
    const char* module;
    const char* path;
    std::vector<std::string> servants;  // interface forms whose serviceDescription() it defines
};

class InterfaceLibrary : public ::testing::TestWithParam<Library> {};

TEST_P(InterfaceLibrary, ExportsExactlyItsTraitsAndServiceDescriptions) {
    std::set<std::string> expected;
    for (const auto& t : kTraits) {
        if (std::string(t.library) == GetParam().module) {
            const std::string prefix = std::string("dov::kiv::KivTypeTraits<") + t.type + ", " +
                                       (t.flag ? "true" : "false") + ">::";
            expected.insert(prefix + "libraryName");
            expected.insert(prefix + "name");
        }
    }
    for (const auto& servant : GetParam().servants) {
        expected.insert(servant + "::serviceDescription[abi:cxx11]()");
    }
    EXPECT_EQ(definedSymbols(GetParam().path), expected);
}

INSTANTIATE_TEST_SUITE_P(Libraries, InterfaceLibrary,
    ::testing::Values(
        Library{"vornif", VORN_ICD_VORNIF, {"vornif::VornCmds", "vornif::AsyncVornCmds"}},
        Library{"pelkif", VORN_ICD_PELKIF, {"pelkif::PelkCmds", "pelkif::AsyncPelkCmds"}},
        Library{"vorntypes", VORN_ICD_VORNTYPES, {}},
        Library{"wxsimif", VORN_ICD_WXSIMIF, {"wxsimif::WxSimCmds", "wxsimif::AsyncWxSimCmds"}}),
    [](const auto& info) { return std::string(info.param.module); });

} // namespace
