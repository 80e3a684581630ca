// The three index readers against the real local server: cleaning, fallbacks, switched-off
// channels and the console lines of malformed or unreachable indexes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/catalogs.h"
#include "server/local_server.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::Console;
using test::LocalServer;
using test::TempDir;
using ::testing::HasSubstr;

class Catalogs : public ::testing::Test {
 protected:
  TempDir root;
  LocalServer server{root.path()};
  Console console;
  ServerContext ctx = test::local_context(server, console.fn());
};

TEST_F(Catalogs, ReleaseIndexIsCleanedAndGetsALatest) {
  const struct {
    const char* index;
    const char* expected;  // the catalog as JSON, or "" for none
  } cases[] = {
      // `latest` missing, or naming no listed version: the highest numeric one.
      {R"({"versions":[{"version":"1.5.41"},{"version":"2.0.0"},{"version":"beta"}]})",
       R"({"latest":"2.0.0","versions":[{"version":"1.5.41","files":[],"subtitle":"","notice":""},)"
       R"({"version":"2.0.0","files":[],"subtitle":"","notice":""},{"version":"beta","files":[],"subtitle":"","notice":""}]})"},
      {R"({"latest":"9.9.9","versions":[{"version":"1.5.41"},{"version":"1.5.5"}]})",
       R"({"latest":"1.5.41","versions":[{"version":"1.5.41","files":[],"subtitle":"","notice":""},)"
       R"({"version":"1.5.5","files":[],"subtitle":"","notice":""}]})"},
      {R"({"latest":"x","versions":[{"version":"x"},{"version":"y"}]})",
       R"({"latest":"x","versions":[{"version":"x","files":[],"subtitle":"","notice":""},)"
       R"({"version":"y","files":[],"subtitle":"","notice":""}]})"},
      {R"({"versions":[{"version":"x"}]})",
       R"({"latest":"","versions":[{"version":"x","files":[],"subtitle":"","notice":""}]})"},
      // Unsafe versions and non-objects skipped, blanks trimmed, unsafe files dropped.
      {R"({"latest":" 2.0.0 ","versions":[5,{"version":"../x"},{"version":" 2.0.0 ","files":)"
       R"(["sub/x.bin",".hidden","C:x.bin","VKT-N_firmware_2.0.0.bin",7,null]}]})",
       R"({"latest":"2.0.0","versions":[{"version":"2.0.0","files":["VKT-N_firmware_2.0.0.bin"],"subtitle":"","notice":""}]})"},
      {R"({"versions":[{"version":"../x"}]})", ""},
      {R"({"versions":[]})", ""},
      // Tags: null is absent, "" present and empty, a number present and "".
      {R"({"tag":null,"versions":[{"version":"1","tag":""},{"version":"2","tag":5},{"version":"3","tag":null}]})",
       R"({"latest":"3","versions":[{"version":"1","files":[],"subtitle":"","notice":"","tag":""},)"
       R"({"version":"2","files":[],"subtitle":"","notice":"","tag":""},{"version":"3","files":[],"subtitle":"","notice":""}]})"},
      {R"({"tag":"  beta\tnew ","versions":[{"version":"1","subtitle":"a\tb\nc","notice":" x\r\n\r\ny ","files":null}]})",
       R"({"latest":"1","versions":[{"version":"1","files":[],"subtitle":"a b c","notice":"x \n \ny"}],"tag":"beta new"})"},
  };
  for (const auto& c : cases) {
    server.put("release/index.json", c.index);
    const auto cat = fetch_release_index(ctx);
    if (*c.expected == '\0') {
      EXPECT_FALSE(cat) << c.index;
    } else {
      ASSERT_TRUE(cat) << c.index;
      EXPECT_EQ(cat->to_json(), Json::parse(c.expected)) << c.index;
    }
  }
  EXPECT_EQ(console.text(), "") << "skipped elements and empty results print nothing";
}

TEST_F(Catalogs, ReleaseSubtitleCutAtItsLimit) {
  server.put("release/index.json",
             R"({"versions":[{"version":"1","subtitle":")" + std::string(130, 's') + R"("}]})");
  const auto cat = fetch_release_index(ctx);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->versions[0].subtitle, std::string(119, 's') + "\u2026");
}

TEST_F(Catalogs, FailuresPrintOneLineAndGiveTheEmptyResult) {
  server.put("release/index.json", "[1,2]");
  EXPECT_FALSE(fetch_release_index(ctx));
  server.put("beta/index.json", R"({"builds":{}})");
  EXPECT_TRUE(fetch_beta_index(ctx).empty());
  server.put("catalog/index.json", R"({"versions":{}})");
  EXPECT_FALSE(fetch_catalog(ctx));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "[ERROR] fetch_release_index: index mal formé (liste 'versions' attendue)",
                "[ERROR] fetch_beta_index: index mal formé (liste 'builds' attendue)",
                "[ERROR] fetch_catalog: catalogue mal formé"}));

  const struct {
    std::string base;
    const char* detail;
  } failures[] = {
      {server.url("/_fault/notjson/release"), "parse error"},
      {server.url("/_fault/status=500/release"), "HTTP 500"},
      {server.url("/nowhere"), "HTTP 404"},
      {"http://127.0.0.1:1", "onnect"},
  };
  for (const auto& f : failures) {
    Console c;
    ctx.console = c.fn();
    ctx.settings.release_base = ctx.settings.beta_base = ctx.settings.catalog_base = f.base;
    EXPECT_FALSE(fetch_release_index(ctx));
    EXPECT_TRUE(fetch_beta_index(ctx).empty());
    EXPECT_FALSE(fetch_catalog(ctx));
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 3u) << f.base;
    EXPECT_THAT(lines[0], ::testing::StartsWith("[ERROR] fetch_release_index: "));
    EXPECT_THAT(lines[1], ::testing::StartsWith("[ERROR] fetch_beta_index: "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("[ERROR] fetch_catalog: "));
    for (const auto& l : lines) EXPECT_THAT(l, HasSubstr(f.detail));
  }
}

TEST_F(Catalogs, EmptyBaseSwitchesTheChannelOffWithoutARequest) {
  server.put("release/index.json", R"({"versions":[{"version":"1"}]})");
  {
    test::ScopedEnv r("ORVANE_RELEASE_URL", ""), b("ORVANE_BETA_URL", ""),
        c("ORVANE_CATALOG_URL", "");
    ctx.settings = ServerSettings::from_env();
  }
  EXPECT_FALSE(fetch_release_index(ctx));
  EXPECT_TRUE(fetch_beta_index(ctx).empty());
  EXPECT_FALSE(fetch_catalog(ctx));
  EXPECT_TRUE(server.records().empty());
  EXPECT_EQ(console.text(), "");

  // Trailing slashes go; the index is read under the base all the same.
  {
    test::ScopedEnv r("ORVANE_RELEASE_URL", server.url("/release//"));
    ctx.settings = ServerSettings::from_env();
  }
  EXPECT_TRUE(fetch_release_index(ctx));
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_EQ(server.records()[0]["path"], "/release/index.json");
}

TEST_F(Catalogs, BetaIndexAsListOrObjectWithLabelsAndTags) {
  const struct {
    const char* index;
    const char* expected;  // the builds as a JSON list
  } cases[] = {
      {R"([{"name":"fix-1","files":["VKT-N_firmware_2.0.1.bin"]},{"name":"../bad"},"x"])",
       R"([{"name":"fix-1","label":"fix-1","files":["VKT-N_firmware_2.0.1.bin"],"subtitle":"","notice":""}])"},
      {R"({"tag":"dev","builds":[{"name":"a","label":"Alpha"},{"name":"b","tag":"own"},)"
       R"({"name":"c","tag":null,"label":""},{"name":"d","label":5}]})",
       R"([{"name":"a","label":"Alpha","files":[],"subtitle":"","notice":"","tag":"dev"},)"
       R"({"name":"b","label":"b","files":[],"subtitle":"","notice":"","tag":"own"},)"
       R"({"name":"c","label":"c","files":[],"subtitle":"","notice":"","tag":"dev"},)"
       R"({"name":"d","label":"5","files":[],"subtitle":"","notice":"","tag":"dev"}])"},
      {R"({"builds":[]})", "[]"},
  };
  for (const auto& c : cases) {
    server.put("beta/index.json", c.index);
    Json got = Json::array();
    for (const auto& b : fetch_beta_index(ctx)) got.push_back(b.to_json());
    EXPECT_EQ(got, Json::parse(c.expected)) << c.index;
  }
}

TEST_F(Catalogs, ZipCatalogStaysAsWrittenLessUnsafeVersions) {
  server.put("catalog/index.json",
             R"({"latest":"2.0.0","tag":5,"versions":[{"version":"2.0.0","url":"u","sha256":"AB",)"
             R"("subtitle":"a\tb"},{"version":"../x"},3,{"version":"1.5.41","extra":[1]}]})");
  const auto cat = fetch_catalog(ctx);
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, Json::parse(R"({"latest":"2.0.0","tag":5,"versions":[{"version":"2.0.0",)"
                              R"("url":"u","sha256":"AB","subtitle":"a\tb"},)"
                              R"({"version":"1.5.41","extra":[1]}]})"));
}

}  // namespace
}  // namespace orvane
