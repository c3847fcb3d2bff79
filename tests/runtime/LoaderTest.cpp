/*
 * Checks how the runtime finds its shared libraries: the scheme of a URI selects the binding, and
 * a type's trait names select the library and entry point within it. Failures are judged by their
 * text, which has to name the library or symbol that was sought. The last test covers how caller
 * properties are merged over an instance's defaults.
 */
#include "KivTestTypes.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/testing/FailureText.hpp>
#include <dov/kiv/testing/FakeZpbKiv.hpp>

#include <gtest/gtest.h>

using namespace dov::kiv;

using dov::kiv::testing::failureOf;

TEST(Loader, FindsTheBindingLibraryBySchemeAndTraitName) {
    QemFactory factory;
    // Scheme "zpb" and library name "kivtest" lead to libkiv-zpb-kivtest.so; the text compared
    // below is filled in by that library.
    auto sample = factory.createDataEntity<kivtest::Sample>("zpb.ps://127.0.0.1:1/anything");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->text, "kivtest sample");
}

TEST(Loader, NamesTheMissingEntryPoint) {
    QemFactory factory;
    // Nothing shares its library with Sample, so the library itself is found and the lookup fails
    // only at the symbol.
    const std::string failure = failureOf([&] { factory.createDataEntity<kivtest::Nothing>("zpb.ps://127.0.0.1:1/t"); });
    EXPECT_NE(failure.find("libkiv-zpb-kivtest.so"), std::string::npos) << failure;
    EXPECT_NE(failure.find("generated_zpb_DataEntity_kivtest_Nothing"), std::string::npos) << failure;
}

TEST(Loader, NamesTheMissingBindingLibrary) {
    auto kiv = Kiv::getInstance("zpb.ps://127.0.0.1:1/t");
    const std::string failure = failureOf([&] { kiv->createDataEntity("nosuchmodule", "nosuchmodule_Type"); });
    EXPECT_NE(failure.find("libkiv-zpb-nosuchmodule.so"), std::string::npos) << failure;
}

TEST(Loader, NamesTheMissingRuntimeOfAScheme) {
    // Only the part of the scheme before the dot names the binding, hence libkiv-nosuchbinding.so
    // without "ps".
    const std::string failure = failureOf([] { Kiv::getInstance("nosuchbinding.ps://127.0.0.1:1/t"); });
    EXPECT_NE(failure.find("libkiv-nosuchbinding.so"), std::string::npos) << failure;
    EXPECT_NE(failureOf([] { Kiv::getInstance("no uri at all"); }), "no failure");
}

TEST(Loader, SharesOneInstancePerBindingWhileItIsHeld) {
    auto first = Kiv::getInstance("zpb.ps://127.0.0.1:1/t");
    auto second = Kiv::getInstance("zpb.rr://127.0.0.1:2/Service");
    // Pattern, port and path all differ from the first URI; only the binding "zpb" is the same,
    // and that alone decides the sharing.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->binding(), "zpb");
}

namespace {
class DefaultsKiv : public dov::kiv::testing::FakeZpbKiv {
public:
    Properties getDefaultProperties() const override { return {{"a", "default"}, {"b", "default"}}; }
};
} // namespace

TEST(QemFactory, CallerPropertiesOverrideTheInstanceDefaults) {
    DefaultsKiv kiv;
    // "b" is in both sets and takes the caller's value, while "a" and "c" each come from one side
    // only.
    const auto merged = QemFactory::merge(kiv, {{"b", "caller"}, {"c", "caller"}});
    EXPECT_EQ(merged, (Kiv::Properties{{"a", "default"}, {"b", "caller"}, {"c", "caller"}}));
    EXPECT_EQ(QemFactory::merge(kiv, {}), kiv.getDefaultProperties());
}
