// Manifest parsing and checking, and localized texts.
#include "manifest.hpp"

#include <gtest/gtest.h>

namespace qormgr {
namespace {

TEST(Manifest, BuiltInManifestIsValidAndTypical) {
  // parse_manifest throws on any fault, so merely getting past this line shows the text to be
  // valid.
  auto manifest = parse_manifest(default_manifest_text(), "built-in");
  // Lower bounds rather than exact numbers, so that services can be added to the built-in manifest
  // without touching this test.
  EXPECT_GE(manifest.services.size(), 12u);
  std::size_t instances = 0;
  for (const auto &service : manifest.services) instances += service.instances.size();
  EXPECT_GE(instances, 12u);
}

struct BadManifest {
  // Appears only in the failure message, not in the test's name, and may therefore contain spaces.
  const char *what;
  const char *text;
  // Searched for as a part of the error text, so a case can pin as little as it wants: the syntax
  // case fixes only source and line, the others the full place and wording.
  const char *message;
};

class ManifestErrors : public testing::TestWithParam<BadManifest> {};

// Each error names the source, the line and column of the key at fault and
// its path.
TEST_P(ManifestErrors, AreReportedWithTheirPlace) {
  const auto &c = GetParam();
  try {
    parse_manifest(c.text, "m.toml");
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test through GoogleTest.
    FAIL() << c.what << " was accepted";
  } catch (const ManifestError &error) {
    std::string message = error.what();
    EXPECT_NE(message.find("m.toml"), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestErrors,
    testing::Values(
        BadManifest{"syntax", "bundle = ", "m.toml:1:"},
        BadManifest{"no bundle", "[[service]]\nname='a'\n", "m.toml:1:1: missing \"bundle\""},
        BadManifest{"bad service name", "bundle='b'\n[[service]]\nname='a//b'\n",
                    "m.toml:3:6: service[0].name: invalid service name \"a//b\""},
        BadManifest{"duplicate service",
                    "bundle='b'\n[[service]]\nname='a'\n[[service]]\nname='a'\n",
                    "m.toml:5:6: service[1].name: service \"a\" defined twice"},
        BadManifest{"bad value",
                    "bundle='b'\n[[service]]\nname='a'\n[[service.pg]]\nname='p'\n[[service.pg."
                    "property]]\nname='x'\ntype='count'\nvalues=['-3']\n",
                    "m.toml:9:8: service[0].pg[0].property[0].values: '-3' is not a valid count"},
        BadManifest{
            "bad type",
            "bundle='b'\n[[service]]\nname='a'\n[[service.pg]]\nname='p'\n[[service.pg."
            "property]]\nname='x'\ntype='float'\nvalues=[]\n",
            "m.toml:8:6: service[0].pg[0].property[0].type: unknown property type \"FLOAT\""},
        BadManifest{"bad grouping",
                    "bundle='b'\n[[service]]\nname='a'\n[[service.dependency]]\nname='d'\ngrouping="
                    "'some'\ntargets=[]\n",
                    "m.toml:6:10: service[0].dependency[0].grouping: unknown value \"SOME\""},
        BadManifest{
            "bad target",
            "bundle='b'\n[[service]]\nname='a'\n[[service.dependency]]\nname='d'\ntargets=['a']\n",
            "m.toml:6:9: service[0].dependency[0].targets: invalid dependency target \"a\""},
        BadManifest{
            "misspelt key",
            "bundle='b'\n[[service]]\nname='a'\n[[service.instance]]\nname='i'\nenabeld=true\n",
            "m.toml:6:9: service[0].instance[0].enabeld: unknown key \"enabeld\""},
        BadManifest{
            "wrong kind",
            "bundle='b'\n[[service]]\nname='a'\n[[service.instance]]\nname='i'\nenabled='yes'\n",
            "m.toml:6:9: service[0].instance[0].enabled: must be true or false"},
        BadManifest{"bad customised value",
                    "bundle='b'\n[[service]]\nname='a'\n[[service.customised_property]]\npg='p'\n"
                    "name='x'\ntype='count'\nvalues=['many']\n",
                    "m.toml:8:8: service[0].customised_property[0].values: 'many' is not a valid "
                    "count"}));

// What an export writes of the layers and bundles reads back as it was.
TEST(Manifest, CustomisationsAndBundlesSurviveTheText) {
  Manifest manifest;
  manifest.bundle = "site";
  ServiceSeed service;
  service.name = "a";
  // Differs from the manifest's own bundle, so it survives only if the service's bundle is written
  // out separately.
  service.bundle = "other";
  // The last two members are the flags and the deletion mark. Flags of 1 rather than 0 show that
  // the number is really carried over and not just defaulted.
  service.customised.pgs.push_back({"p", "application", 1, false});
  service.customised.properties.push_back({"p", "x", "COUNT", {"8"}, false});
  // A deleted property has no values, yet its entry must be written: dropping it as empty would
  // bring the property back after an import.
  service.customised.properties.push_back({"p", "y", "ASTRING", {}, true});
  InstanceSeed instance;
  instance.name = "i";
  instance.customised.pgs.push_back({"q", "application", 0, true});
  // push_back copies, so the instance has to be complete before this line, and the service before
  // it is added to the manifest.
  service.instances.push_back(instance);
  manifest.services.push_back(service);
  auto back = parse_manifest(write_manifest(manifest), "m.toml");
  // The sizes are asserted before each indexing, since reading past the end of a vector would be
  // undefined.
  ASSERT_EQ(back.services.size(), 1u);
  const auto &read = back.services[0];
  EXPECT_EQ(read.bundle, "other");
  ASSERT_EQ(read.customised.pgs.size(), 1u);
  EXPECT_EQ(read.customised.pgs[0].flags, 1u);
  ASSERT_EQ(read.customised.properties.size(), 2u);
  EXPECT_EQ(read.customised.properties[0].values, std::vector<std::string>{"8"});
  EXPECT_FALSE(read.customised.properties[0].deleted);
  EXPECT_TRUE(read.customised.properties[1].deleted);
  ASSERT_EQ(read.instances.size(), 1u);
  ASSERT_EQ(read.instances[0].customised.pgs.size(), 1u);
  EXPECT_TRUE(read.instances[0].customised.pgs[0].deleted);
}

TEST(Localized, FallsBackToLanguageThenC) {
  Localized texts{{"C", "Web server"}, {"de", "Webserver"}};
  EXPECT_EQ(localized(texts, "de"), "Webserver");
  // There is no entry for "de_DE.UTF-8", so the language in front of the underscore decides. "fr"
  // has no entry at all and ends at "C".
  EXPECT_EQ(localized(texts, "de_DE.UTF-8"), "Webserver");
  EXPECT_EQ(localized(texts, "fr"), "Web server");
  // Without even a "C" text the result is an empty string, not an error.
  EXPECT_EQ(localized({}, "C"), "");
}

TEST(Meta, SurvivesItsStoredForm) {
  EntityMeta meta;
  // The stored form puts a length and a colon before its items, as the damaged samples below show.
  // A text holding "1:2" must not be mistaken for such a prefix, and the umlauts take more bytes
  // than characters.
  meta.names = {{"C", "x"}, {"de", "Grüße: 1:2"}};
  // The empty second target has to come back as an element of its own instead of vanishing from
  // the list.
  meta.dependencies = {{"d", "REQUIRE_ANY", "NONE", {"qor:/a", ""}}};
  meta.manpages = {{"t", "1", ""}};
  PgTemplateSeed pg;
  pg.pg = "config";
  pg.properties.push_back({});
  pg.properties[0].has_separators = true;
  // A colon as a value is again the character the stored form uses itself.
  pg.properties[0].separators = {",", ":"};
  // The largest 64-bit value shows that the number is neither narrowed nor passed through a signed
  // type on the way.
  pg.properties[0].cardinality_max = UINT64_MAX;
  meta.templates = {pg};
  auto back = decode_meta(encode_meta(meta));
  EXPECT_EQ(back.names, meta.names);
  EXPECT_EQ(back.dependencies[0].targets, meta.dependencies[0].targets);
  EXPECT_EQ(back.templates[0].properties[0].separators, meta.templates[0].properties[0].separators);
  EXPECT_EQ(back.templates[0].properties[0].cardinality_max, UINT64_MAX);
}

TEST(Meta, DamagedStoredFormIsRefused) {
  auto good = encode_meta(EntityMeta{{{"C", "name"}}, {}, {}, {}, {}, {}});
  // In order: nothing at all, the last byte cut off, a well-formed item too many at the end, a
  // length of 99999 with one byte following, a length that is no number, a negative length, and a
  // valid form whose first three bytes are replaced by the item "1:9".
  for (const std::string &bad :
       {std::string(), good.substr(0, good.size() - 1), good + "1:x", std::string("99999:x"),
        std::string("x:"), std::string("-1:"), std::string("1:9") + good.substr(3)}) {
    SCOPED_TRACE(bad);
    // Damage must surface as ManifestError; an exception of another type, such as one from a
    // string or number function, fails the test.
    EXPECT_THROW(decode_meta(bad), ManifestError);
  }
}

}  // namespace
}  // namespace qormgr
