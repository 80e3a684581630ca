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

// Each test gets a fresh temporary directory, a local server serving from it and a console that
// captures lines. Members are built in declaration order, so `root` must come before `server`, and
// both `server` and `console` before `ctx`.
class Catalogs : public ::testing::Test {
 protected:
  TempDir root;
  LocalServer server{root.path()};
  Console console;
  // Console lines go to the fixture's `console`. Tests that need an exact per-case capture assign
  // their own Console to `ctx.console`.
  ServerContext ctx = test::local_context(server, console.fn());
};

// Worked example of the second case: `latest` 9.9.9 names no listed version, so the highest
// numeric one is chosen. 1.5.41 beats 1.5.5 because the components are compared as numbers (41 >
// 5), not as text. In the third case, a non-numeric `latest` that is listed stays as given.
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
  // Each pass replaces the same index path, so every fetch reads only its own case. Console lines
  // pile up across all cases in the fixture's console.
  for (const auto& c : cases) {
    server.put("release/index.json", c.index);
    const auto cat = fetch_release_index(ctx);
    // An empty expected string marks a case whose index yields no catalog at all.
    if (*c.expected == '\0') {
      EXPECT_FALSE(cat) << c.index;
    } else {
      ASSERT_TRUE(cat) << c.index;
      EXPECT_EQ(cat->to_json(), Json::parse(c.expected)) << c.index;
    }
  }
  // Skipped non-objects and empty results print nothing; each refused name one line.
  for (const auto& line : console.lines()) EXPECT_THAT(line, HasSubstr(" refused: "));
  // Seven lines: "../x" and three path-like files in the fifth case, the two non-text files 7 and
  // null there, and "../x" in the sixth case. The skipped version 5 and the number tag add none.
  EXPECT_EQ(console.lines().size(), 7u) << console.text();
}

// In the release case, the refused `latest` equals a refused version and gets no line of its own.
// In the catalog case, `latest` gets its own line after the versions. The 81-byte name shows as
// its first 80 bytes plus an ellipsis.
TEST_F(Catalogs, RefusedNamesAreToldOnceEachInEscapedForm) {
  const struct {
    const char* path;
    std::string index;
    std::vector<std::string> lines;
  } cases[] = {
      {"release/index.json",
       R"({"latest":"\u0000x","versions":[{"version":"\u0000x","files":["VKT-N_firmware_9.9.9.bin"]},)"
       R"({"version":"2.0.0\u0000"},{"version":"_beta"},{"version":"3.0.0","files":)"
       R"(["a\u001b[2J.bin","b\u0085.bin",")" +
           std::string(81, 'n') + R"("]}]})",
       {R"([ERROR] fetch_release_index: version "\u0000x" refused: control character or invalid UTF-8)",
        R"([ERROR] fetch_release_index: version "2.0.0\u0000" refused: control character or invalid UTF-8)",
        R"([ERROR] fetch_release_index: version "_beta" refused: reserved name)",
        R"([ERROR] fetch_release_index: file "a\u001b[2J.bin" of version 3.0.0 refused: )"
        R"(control character or invalid UTF-8)",
        R"([ERROR] fetch_release_index: file "b\u0085.bin" of version 3.0.0 refused: )"
        R"(control character or invalid UTF-8)",
        R"([ERROR] fetch_release_index: file ")" + std::string(80, 'n') +
            "\u2026\" of version 3.0.0 refused: longer than 80 bytes"}},
      {"beta/index.json",
       R"([{"name":"\u0007b","label":"L"},{"name":"b1","label":"L\u0000a\tb\u001bel",)"
       R"("files":["a.bin.part",{"n":1}]}])",
       {R"([ERROR] fetch_beta_index: build "\u0007b" refused: control character or invalid UTF-8)",
        R"([ERROR] fetch_beta_index: file "a.bin.part" of build b1 refused: reserved name)",
        R"([ERROR] fetch_beta_index: file {"n":1} of build b1 refused: not text)"}},
      {"catalog/index.json",
       R"({"latest":"x\r","versions":[{"version":"x\r","url":"u"},{"version":"2.0.0.tmp"},)"
       R"({"version":" 2.0.0 ","url":"u"}]})",
       {R"([ERROR] fetch_catalog: version "x\u000d" refused: control character or invalid UTF-8)",
        R"([ERROR] fetch_catalog: version "2.0.0.tmp" refused: reserved name)",
        R"([ERROR] fetch_catalog: latest "x\u000d" refused: control character or invalid UTF-8)"}},
  };
  // Resetting all three indexes to empty lists keeps the two fetches not under test silent, since
  // empty results print nothing.
  const auto empty_indexes = [this] {
    server.put("release/index.json", R"({"versions":[]})");
    server.put("beta/index.json", "[]");
    server.put("catalog/index.json", R"({"versions":[]})");
  };
  // A fresh Console per case lets the whole list of lines be compared exactly, in order.
  for (const auto& c : cases) {
    Console out;
    ctx.console = out.fn();
    empty_indexes();
    server.put(c.path, c.index);
    fetch_release_index(ctx);
    const auto builds = fetch_beta_index(ctx);
    const auto zip = fetch_catalog(ctx);
    EXPECT_EQ(out.lines(), c.lines) << c.path;
    // Both files of b1 are refused yet the build stays. In its label, NUL and ESC vanish and the
    // tab becomes a space, giving "La bel".
    if (std::string(c.path).starts_with("beta")) {
      ASSERT_EQ(builds.size(), 1u);
      EXPECT_EQ(builds[0].label, "La bel");  // control characters never reach a log line
      EXPECT_TRUE(builds[0].files.empty());
    }
    // Only " 2.0.0 " survives, trimmed. The refused `latest` leaves no `latest` key in the kept
    // catalog.
    if (std::string(c.path).starts_with("catalog")) {
      ASSERT_TRUE(zip);
      EXPECT_EQ(*zip, Json::parse(R"({"versions":[{"version":"2.0.0","url":"u"}]})"));
    }
  }
}

// The same `checks` value goes into the one release version and the one beta build. A refused
// `checks` refuses that whole entry, so both results end up empty.
TEST_F(Catalogs, DeclaredSizesAndDigestsAreReadOrTheirEntryRefused) {
  // The first case shows an uppercase digest kept in lowercase, and a check for the unlisted x.bin
  // dropped without a line even though it is not an object.
  const std::string hex(64, 'a'), upper(64, 'A');
  const struct {
    std::string checks;
    // "none" marks `checks: null`, where the kept entry has no `checks` key.
    std::string kept;  // the entry's "checks" as kept, or "" when the entry is refused
    std::string line;
  } cases[] = {
      {R"({"a.bin":{"size":12,"sha256":")" + upper + R"("},"b.bin":{"size":0},"x.bin":5})",
       R"({"a.bin":{"size":12,"sha256":")" + hex + R"("},"b.bin":{"size":0}})", ""},
      {"null", "none", ""},
      {R"({"a.bin":{}})", R"({"a.bin":{}})", ""},
      {"[]", "", "'checks' is not an object"},
      {R"({"a.bin":1})", "", R"(unreadable check of "a.bin" (not an object))"},
      {R"({"a.bin":{"size":-1}})", "", R"(unreadable check of "a.bin" (size))"},
      {R"({"a.bin":{"size":"12"}})", "", R"(unreadable check of "a.bin" (size))"},
      {R"({"a.bin":{"size":1.5}})", "", R"(unreadable check of "a.bin" (size))"},
      {R"({"b.bin":{"sha256":"abc"}})", "", R"(unreadable check of "b.bin" (sha256))"},
      {R"({"b.bin":{"sha256":")" + std::string(63, 'a') + R"(g"}})", "",
       R"(unreadable check of "b.bin" (sha256))"},
  };
  for (const auto& c : cases) {
    Console out;
    ctx.console = out.fn();
    // Both indexes are rewritten on every pass, so no earlier case leaks into this one.
    server.put("release/index.json", R"({"versions":[{"version":"2.0.0","files":["a.bin","b.bin"],)"
                                     R"("checks":)" +
                                         c.checks + "}]}");
    server.put("beta/index.json",
               R"([{"name":"b1","files":["a.bin","b.bin"],"checks":)" + c.checks + "}]");
    const auto cat = fetch_release_index(ctx);
    const auto builds = fetch_beta_index(ctx);
    // A refused entry gives exactly one line per index, both with the same reason.
    if (c.kept.empty()) {
      EXPECT_FALSE(cat) << c.checks;
      EXPECT_TRUE(builds.empty()) << c.checks;
      EXPECT_EQ(out.lines(), (std::vector<std::string>{
                                 "[ERROR] fetch_release_index: version 2.0.0 refused: " + c.line,
                                 "[ERROR] fetch_beta_index: build b1 refused: " + c.line}))
          << c.checks;
      continue;
    }
    ASSERT_TRUE(cat) << c.checks;
    ASSERT_EQ(builds.size(), 1u) << c.checks;
    const Json v = cat->to_json()["versions"][0];
    const Json b = builds[0].to_json();
    // With null checks only the release side is tested for the missing key.
    if (c.kept == "none") {
      EXPECT_FALSE(v.contains("checks"));
    } else {
      EXPECT_EQ(v["checks"], Json::parse(c.kept)) << c.checks;
      EXPECT_EQ(b["checks"], Json::parse(c.kept)) << c.checks;
      // What the selection keeps gives the same declarations back to the download.
      EXPECT_EQ(declared_files(v), cat->versions[0].checks);
      EXPECT_EQ(declared_files(b), builds[0].checks);
    }
    // Accepted cases print nothing, including the ignored x.bin check and the normalized digest.
    EXPECT_TRUE(out.lines().empty()) << c.checks;
  }
}

// A 130-character subtitle comes back as 119 characters plus an ellipsis, 120 in all.
TEST_F(Catalogs, ReleaseSubtitleCutAtItsLimit) {
  server.put("release/index.json",
             R"({"versions":[{"version":"1","subtitle":")" + std::string(130, 's') + R"("}]})");
  const auto cat = fetch_release_index(ctx);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->versions[0].subtitle, std::string(119, 's') + "\u2026");
}

// Each top-level shape error gives one fixed message per fetch, printed in call order, and the
// empty result.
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

  // The failure kinds: a body that is not JSON, a 500 status, a missing path and a refused
  // connection to port 1. "onnect" matches the connection error whether it is capitalized or not.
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
    // All three bases point at the same failing place, so every fetch fails the same way.
    ctx.settings.release_base = ctx.settings.beta_base = ctx.settings.catalog_base = f.base;
    EXPECT_FALSE(fetch_release_index(ctx));
    EXPECT_TRUE(fetch_beta_index(ctx).empty());
    EXPECT_FALSE(fetch_catalog(ctx));
    const auto lines = c.lines();
    // Exactly three lines: one per fetch, with no extra lines for retries or details.
    ASSERT_EQ(lines.size(), 3u) << f.base;
    EXPECT_THAT(lines[0], ::testing::StartsWith("[ERROR] fetch_release_index: "));
    EXPECT_THAT(lines[1], ::testing::StartsWith("[ERROR] fetch_beta_index: "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("[ERROR] fetch_catalog: "));
    for (const auto& l : lines) EXPECT_THAT(l, HasSubstr(f.detail));
  }
}

// An empty base switches its channel off. The server records no request and nothing is printed.
TEST_F(Catalogs, EmptyBaseSwitchesTheChannelOffWithoutARequest) {
  server.put("release/index.json", R"({"versions":[{"version":"1"}]})");
#ifndef _WIN32  // Windows' C runtime keeps no empty variable: setting one empty removes it
  {
    test::ScopedEnv r("ORVANE_RELEASE_URL", ""), b("ORVANE_BETA_URL", ""),
        c("ORVANE_CATALOG_URL", "");
    // Settings are read while the variables are set; each ScopedEnv ends with the block.
    ctx.settings = ServerSettings::from_env();
  }
  EXPECT_FALSE(fetch_release_index(ctx));
  EXPECT_TRUE(fetch_beta_index(ctx).empty());
  EXPECT_FALSE(fetch_catalog(ctx));
  // No request reached the server at all, not even a failing one.
  EXPECT_TRUE(server.records().empty());
  EXPECT_EQ(console.text(), "");
#endif

  // Trailing slashes go; the index is read under the base all the same.
  {
    // "/release//" loses its trailing slashes, so the request path is /release/index.json and not
    // one with a doubled slash.
    test::ScopedEnv r("ORVANE_RELEASE_URL", server.url("/release//"));
    ctx.settings = ServerSettings::from_env();
  }
  EXPECT_TRUE(fetch_release_index(ctx));
  // Exactly one record: the switched-off fetches above made none, and on Windows that part is not
  // compiled.
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_EQ(server.records()[0]["path"], "/release/index.json");
}

// The index may be a plain list or an object with `builds`. A missing or empty label falls back to
// the name, and a number label becomes its text. The top-level tag applies unless a build has its
// own; a null build tag also takes "dev". "../bad" and the string "x" are dropped.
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
    // Collecting each build through to_json makes the comparison cover every field.
    Json got = Json::array();
    for (const auto& b : fetch_beta_index(ctx)) got.push_back(b.to_json());
    EXPECT_EQ(got, Json::parse(c.expected)) << c.index;
  }
}

TEST_F(Catalogs, ZipCatalogKeepsItsFieldsWithItsTextsCleaned) {
  server.put("catalog/index.json",
             R"({"latest":" 2.0.0","tag":5,"versions":[{"version":"2.0.0","url":"u","sha256":"AB",)"
             R"("subtitle":"a\tb","notice":" n\u0000\n","tag":"x\u001b"},{"version":"../x"},3,)"
             R"({"version":"1.5.41","extra":[1],"tag":null}]})");
  const auto cat = fetch_catalog(ctx);
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, Json::parse(R"({"latest":"2.0.0","tag":"","versions":[{"version":"2.0.0",)"
                              R"("url":"u","sha256":"AB","subtitle":"a b","notice":"n","tag":"x"},)"
                              R"({"version":"1.5.41","extra":[1],"tag":null}]})"));
}

}  // namespace
}  // namespace orvane
