#include <pelkif/AsyncPelkCmds.hpp>
#include <pelkif/PelkCmds.hpp>
#include <vornif/AsyncVornCmds.hpp>
#include <vornif/VornCmds.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>
#include <wxsimif/AsyncWxSimCmds.hpp>
#include <wxsimif/WxSimCmds.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> packageLines(const std::string& text, const std::string& name) {
    auto lines = linesOf(text);
    auto first = std::find(lines.begin(), lines.end(), "<package name=\"" + name + "\">");
    auto last = std::find(first, lines.end(), "</package>");
    if (first == lines.end() || last == lines.end()) {
        return {};
    }
    return {first, last + 1};
}

struct Interface {
    const char* name;
    std::string (*sync)();
    std::string (*async)();
};

class ServiceDescription : public ::testing::TestWithParam<Interface> {};

TEST_P(ServiceDescription, SyncAndAsyncFormsReturnIdenticalText) {
    EXPECT_EQ(GetParam().sync(), GetParam().async());
    // The client forms reach the same statics through their bases.
    EXPECT_EQ(vornif::VornCmdsSync::serviceDescription(), vornif::VornCmds::serviceDescription());
    EXPECT_EQ(vornif::VornCmdsAsync::serviceDescription(), vornif::AsyncVornCmds::serviceDescription());
}

TEST_P(ServiceDescription, EachCallReturnsAnIndependentCopy) {
    auto first = GetParam().sync();
    auto second = GetParam().sync();
    ASSERT_EQ(first, second);
    EXPECT_NE(first.data(), second.data());
    first[0] = 'X';
    EXPECT_EQ(GetParam().sync(), second);
}

TEST_P(ServiceDescription, EveryLineHasOneOfTheDialectsForms) {
    const std::string text = GetParam().sync();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex start(R"(<(types|include|package|enum|enumerator|struct|exception|member|interface|method|argument)( [A-Za-z]+="[^"<>&]*")*>)");
    const std::regex end(R"(</(types|include|package|enum|enumerator|struct|exception|member|interface|method|argument)>)");
    const auto lines = linesOf(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kDeclaration);
    EXPECT_EQ(lines.back(), "</types>");
    bool inComment = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.back(), ' ');
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; }));
        if (inComment) {
            EXPECT_EQ(line.front(), ' ');
            inComment = line.size() < 3 || line.compare(line.size() - 3, 3, "-->") != 0;
        } else if (line.rfind("<!--", 0) == 0) {
            inComment = line.compare(line.size() - 3, 3, "-->") != 0;
        } else {
            EXPECT_TRUE(std::regex_match(line, start) || std::regex_match(line, end));
        }
    }
    EXPECT_FALSE(inComment);
}

TEST_P(ServiceDescription, DeclarationStandsOnlyOnTheFirstLine) {
    const std::string text = GetParam().sync();
    EXPECT_EQ(text.find(kDeclaration), 0u);
    EXPECT_EQ(text.find(kDeclaration, 1), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find("key=\"true\""), std::string::npos);
    EXPECT_EQ(text.find("trace=\"true\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ServiceDescription,
    ::testing::Values(
        Interface{"VornCmds", &vornif::VornCmds::serviceDescription, &vornif::AsyncVornCmds::serviceDescription},
        Interface{"PelkCmds", &pelkif::PelkCmds::serviceDescription, &pelkif::AsyncPelkCmds::serviceDescription},
        Interface{"WxSimCmds", &wxsimif::WxSimCmds::serviceDescription, &wxsimif::AsyncWxSimCmds::serviceDescription}),
    [](const auto& info) { return std::string(info.param.name); });

struct Count {
    const char* text;
    const char* element;
    size_t count;
};

std::string textOf(const std::string& module) {
    return module == "vornif" ? vornif::VornCmds::serviceDescription() : pelkif::PelkCmds::serviceDescription();
}

class ElementCount : public ::testing::TestWithParam<Count> {};

TEST_P(ElementCount, TextHoldsEveryElementOfItsModulesOnce) {
    const auto lines = linesOf(textOf(GetParam().text));
    const std::string element = GetParam().element;
    const std::regex start("<" + element + "( .*)?>");
    const auto starts = std::count_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return std::regex_match(l, start); });
    const auto ends = std::count(lines.begin(), lines.end(), "</" + element + ">");
    EXPECT_EQ(static_cast<size_t>(starts), GetParam().count);
    EXPECT_EQ(static_cast<size_t>(ends), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Texts, ElementCount,
    ::testing::Values(
        Count{"vornif", "package", 3}, Count{"vornif", "enum", 6}, Count{"vornif", "enumerator", 45},
        Count{"vornif", "struct", 24}, Count{"vornif", "member", 176}, Count{"vornif", "exception", 2},
        Count{"vornif", "interface", 2}, Count{"vornif", "method", 42}, Count{"vornif", "argument", 23},
        Count{"vornif", "include", 3},
        Count{"pelkif", "package", 2}, Count{"pelkif", "enum", 4}, Count{"pelkif", "enumerator", 34},
        Count{"pelkif", "struct", 12}, Count{"pelkif", "member", 104}, Count{"pelkif", "exception", 1},
        Count{"pelkif", "interface", 1}, Count{"pelkif", "method", 12}, Count{"pelkif", "argument", 4},
        Count{"pelkif", "include", 1}),
    [](const auto& info) { return std::string(info.param.text) + "_" + info.param.element; });

TEST(VornifServiceDescription, SecondIncludeOfVorntypesStandsEmpty) {
    const auto lines = linesOf(vornif::VornCmds::serviceDescription());
    std::vector<size_t> includes;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "<include href=\"vorntypes.xml\">") {
            includes.push_back(i);
        }
    }
    ASSERT_EQ(includes.size(), 2u);
    EXPECT_EQ(lines[includes[0] + 1], "<types>");
    EXPECT_EQ(lines[includes[1] + 1], "</include>");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<package name=\"vorntypes\">"), 1);
    const auto pelkifInclude = std::find(lines.begin(), lines.end(), "<include href=\"pelkif.xml\">");
    ASSERT_NE(pelkifInclude, lines.end());
    EXPECT_LT(static_cast<size_t>(pelkifInclude - lines.begin()), includes[1]);
}

TEST(VornifServiceDescription, PackagesStandInIncludeOrder) {
    const auto text = vornif::VornCmds::serviceDescription();
    const auto vorntypes = text.find("<package name=\"vorntypes\">");
    const auto pelkif = text.find("<package name=\"pelkif\">");
    const auto vornif = text.find("<package name=\"vornif\">");
    ASSERT_NE(vornif, std::string::npos);
    EXPECT_LT(vorntypes, pelkif);
    EXPECT_LT(pelkif, vornif);
}

class SharedPackage : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedPackage, IsTheSameInTheVornifAndPelkifTexts) {
    const auto inVornif = packageLines(vornif::VornCmds::serviceDescription(), GetParam());
    const auto inPelkif = packageLines(pelkif::PelkCmds::serviceDescription(), GetParam());
    ASSERT_FALSE(inVornif.empty());
    EXPECT_EQ(inVornif, inPelkif);
}

INSTANTIATE_TEST_SUITE_P(Packages, SharedPackage, ::testing::Values("vorntypes", "pelkif"));

TEST(PelkifServiceDescription, HoldsVorntypesInsideItsInclude) {
    const auto lines = linesOf(pelkif::PelkCmds::serviceDescription());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "<types>");
    EXPECT_EQ(lines[2], "<include href=\"vorntypes.xml\">");
    EXPECT_EQ(lines[3], "<types>");
    EXPECT_EQ(lines[4], "<package name=\"vorntypes\">");
}

} // namespace
