// Downloads against the real local server: every failure leaves the former file or folder
// byte-for-byte intact and no ".part", ".tmp" or temporary archive behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <thread>

#include "server/downloads.h"
#include "server/local_server.h"
#include "server/zip_builder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Console;
using test::LocalServer;
using test::TempDir;
using test::zip_archive;
using test::ZipEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every file under `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()};
  }
  return out;
}

// Temporary names left anywhere under `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".part") || n.ends_with(".tmp") ||
        (n.starts_with("tmp") && n.ends_with(".zip")))
      out.push_back(n);
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

class Downloads : public ::testing::Test {
 protected:
  TempDir root;
  TempDir fw;
  LocalServer server{root.path()};
  Console console;
  Console log;
  ServerContext ctx = test::local_context(server, console.fn());
  LogFn log_fn = log.fn();
};

TEST_F(Downloads, OneFileLandsWholeOrNotAtAll) {
  const std::string body(4000, 'b');
  server.put("f/a.bin", body);
  server.put("f/empty.bin", "");
  const fs::path dest = fw / "a.bin";
  test::write_file(dest, "former");

  const struct {
    std::string path;
    std::string error;  // "" = success
  } cases[] = {
      {"/_fault/truncate/f/a.bin",
       "truncated download (2000/4000 bytes): " + server.url("/_fault/truncate/f/a.bin")},
      {"/f/empty.bin", "empty download: " + server.url("/f/empty.bin")},
      {"/f/missing.bin", "HTTP 404"},
      {"/_fault/status=503/f/a.bin", "HTTP 503"},
      {"/_fault/drop/f/a.bin", "transfer"},
      {"/_fault/gzip/f/a.bin", ""},  // compressed: not compared with its length
  };
  for (const auto& c : cases) {
    try {
      _download_file(ctx, server.url(c.path), dest);
      EXPECT_EQ(c.error, "") << c.path;
      EXPECT_EQ(tree(fw.path()), (std::map<std::string, std::string>{{"a.bin", body}}));
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.path;
      EXPECT_NE(c.error, "") << c.path << ": " << e.what();
      EXPECT_EQ(tree(fw.path()), (std::map<std::string, std::string>{{"a.bin", "former"}}))
          << c.path;
    }
  }
  fs::remove(dest);
  EXPECT_THROW(_download_file(ctx, server.url("/f/empty.bin"), dest), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(fw.path()));
}

TEST_F(Downloads, ReleaseVersionTakesWhatArrivesAndReplacesTheFolderWhole) {
  server.put("release/2.0.0/VKT-N_firmware_2.0.0.bin", "samd");
  test::write_file(fw / "2.0.0/old.bin", "old");
  test::write_file(fw / "2.0.0.tmp/stale.bin", "stale");  // from an earlier, killed run
  ReleaseVersion entry{"2.0.0", {"VKT-N_firmware_2.0.0.bin", "gone1.bin", "gone2.bin"}, "", "", {}};

  const auto got = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn);
  ASSERT_EQ(got, fw / "2.0.0");
  EXPECT_EQ(tree(fw / "2.0.0"),
            (std::map<std::string, std::string>{{"VKT-N_firmware_2.0.0.bin", "samd"}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] Firmware 2.0.0: gone1.bin \u2014 HTTP 404"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN] Firmware 2.0.0: gone2.bin \u2014 "));
  EXPECT_EQ(lines[2], "[INFO] Firmware 2.0.0 ready (1 file(s))");
  EXPECT_TRUE(leftovers(fw.path()).empty());
}

TEST_F(Downloads, FolderFailuresKeepTheFormerFolder) {
  test::write_file(fw / "2.0.0/keep.bin", "keep");
  test::write_file(fw / "_beta/fix/keep.bin", "keep beta");
  const auto before = tree(fw.path());

  ReleaseVersion none{"2.0.0", {}, "", "", {}};
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", none, fw.path(), log_fn));
  ReleaseVersion missing{"2.0.0", {"a.bin", "b.bin"}, "", "", {}};
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", missing, fw.path(), log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {}, fw / "_beta/fix", log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {"a.bin"}, fw / "_beta/fix", log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "../up", {"a.bin"}, fw / "_beta/x", log_fn));

  EXPECT_EQ(tree(fw.path()), before);
  EXPECT_TRUE(leftovers(fw.path()).empty());
  const auto lines = log.lines();
  EXPECT_EQ(lines[0], "[WARN] Firmware 2.0.0: no files listed in index.json");
  EXPECT_EQ(lines[3], "[WARN] Firmware 2.0.0 download failed: aucun fichier téléchargé");
  EXPECT_EQ(lines[4], "[WARN] Test build 'fix': no files listed in index.json");
  EXPECT_EQ(lines[6], "[WARN] Test build 'fix' download failed: aucun fichier téléchargé");
  EXPECT_THAT(lines[7], HasSubstr("unsafe name"));

  // A switched-off channel makes no request.
  server.clear_records();
  ctx.settings.release_base = ctx.settings.beta_base = "";
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", missing, fw.path(), log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {"a.bin"}, fw / "_beta/fix", log_fn));
  EXPECT_TRUE(server.records().empty());
}

TEST_F(Downloads, TestBuildComesFromTheBetaChannel) {
  server.put("beta/fix-1/VKT-N_firmware_2.0.1.bin", "beta samd");
  const auto got =
      download_beta_set(ctx, "fix-1", {"VKT-N_firmware_2.0.1.bin"}, fw / "_beta/fix-1", log_fn);
  ASSERT_EQ(got, fw / "_beta/fix-1");
  EXPECT_EQ(tree(*got),
            (std::map<std::string, std::string>{{"VKT-N_firmware_2.0.1.bin", "beta samd"}}));
  EXPECT_THAT(log.lines(), ElementsAre("[INFO] Test build 'fix-1' ready (1 file(s))"));
}

TEST_F(Downloads, SameDestinationDownloadsAreSerialised) {
  for (int i = 0; i < 4; ++i)
    server.put("release/2.0.0/f" + std::to_string(i), std::string(64, 'a' + i));
  ctx.settings.release_base = server.url("/_fault/drip=5/release");
  ReleaseVersion entry{"2.0.0", {"f0", "f1", "f2", "f3"}, "", "", {}};
  std::optional<fs::path> a, b;
  std::thread t1([&] { a = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn); });
  std::thread t2([&] { b = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a && b) << log.text();
  EXPECT_EQ(tree(fw / "2.0.0").size(), 4u);
  EXPECT_TRUE(leftovers(fw.path()).empty());
}

class ZipCatalog : public Downloads {
 protected:
  // Serves `archive` and gives the catalog entry for it.
  Json serve(const std::string& archive, const std::optional<std::string>& sha) {
    server.put("zips/v.zip", archive);
    Json entry = {{"version", "2.0.0"}, {"url", server.url("/zips/v.zip")}};
    if (sha) entry["sha256"] = *sha;
    return entry;
  }
};

TEST_F(ZipCatalog, VerifiedArchiveBecomesTheVersionFolderWithItsMarker) {
  const std::string zip =
      zip_archive({{"manifest.json", R"({"files":{}})"}, {"VKT-N_firmware_2.0.0.bin", "new"}});
  test::write_file(fw / "2.0.0/old.bin", "old");
  const Json entry = serve(zip, " " + sha256(zip) + "\n");

  ASSERT_EQ(ensure_version(ctx, "2.0.0", entry, fw.path(), log_fn), fw / "2.0.0");
  EXPECT_EQ(tree(fw / "2.0.0"),
            (std::map<std::string, std::string>{{".catalog_sha", sha256(zip)},
                                                {"VKT-N_firmware_2.0.0.bin", "new"},
                                                {"manifest.json", R"({"files":{}})"}}));
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO] Downloading firmware 2.0.0..", "[INFO] Firmware 2.0.0 ready"));
  EXPECT_TRUE(leftovers(fw.path()).empty());

  // The marker names the digest: no request at all, even with the folder's files gone.
  fs::remove(fw / "2.0.0/VKT-N_firmware_2.0.0.bin");
  server.clear_records();
  EXPECT_EQ(ensure_version(ctx, "2.0.0", entry, fw.path(), log_fn), fw / "2.0.0");
  EXPECT_TRUE(server.records().empty());

  // Without a digest the archive is fetched at every call and no marker is written.
  fs::remove_all(fw / "2.0.0");
  const Json unsigned_entry = serve(zip, std::nullopt);
  EXPECT_TRUE(ensure_version(ctx, "2.0.0", unsigned_entry, fw.path(), log_fn));
  EXPECT_TRUE(ensure_version(ctx, "2.0.0", unsigned_entry, fw.path(), log_fn));
  EXPECT_EQ(server.wait_records("/zips/v.zip", 2).size(), 2u);
  EXPECT_FALSE(fs::exists(fw / "2.0.0/.catalog_sha"));
}

TEST_F(ZipCatalog, RefusedArchivesLeaveTheFormerFolderIntact) {
  const auto good = [](std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> v = {{"manifest.json", "{}"}};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  std::vector<ZipEntry> many = good();
  for (int i = 0; i < 32; ++i) many.push_back({"f" + std::to_string(i), "x"});
  const std::string valid = zip_archive(good());

  const struct {
    const char* what;
    std::string archive;
    std::optional<std::string> sha;  // "*" = the archive's own digest
    std::string error;
  } cases[] = {
      {"33 entries", zip_archive(many), "*", "zip: trop d'entrées (33)"},
      {"folder part", zip_archive(good({{"sub/file.bin", "x"}})), "*",
       "zip: entrée non sûre 'sub/file.bin'"},
      {"absolute", zip_archive(good({{"/abs.bin", "x"}})), "*", "zip: entrée non sûre '/abs.bin'"},
      {"dot-dot", zip_archive(good({{"../x.bin", "x"}})), "*", "zip: entrée non sûre '../x.bin'"},
      {"bomb",
       zip_archive(good({{"a", "x", 32u * 1024 * 1024}, {"b", "x", 32u * 1024 * 1024 - 1}})), "*",
       "zip: taille décompressée excessive (bombe ?)"},
      {"crc", zip_archive(good({{"b.bin", "data", std::nullopt, 1u}})), "*", "CRC"},
      {"no manifest", zip_archive({{"VKT-N_firmware_2.0.0.bin", "x"}}), "*",
       "zip sans manifest.json"},
      {"wrong sha", valid, std::string(64, '0'), "sha256 du zip \u2260 catalogue"},
      {"capital sha", valid, "upper", "sha256 du zip \u2260 catalogue"},
      {"not a zip", "plain text", std::nullopt, "zip"},
      {"empty", "", std::nullopt, "zip vide"},
  };
  test::write_file(fw / "2.0.0/VKT-N_firmware_2.0.0.bin", "former image");
  test::write_file(fw / "2.0.0/.catalog_sha", "old digest");
  const auto before = tree(fw.path());
  for (const auto& c : cases) {
    std::optional<std::string> sha = c.sha;
    if (sha == "*") sha = sha256(c.archive);
    if (sha == "upper") {
      sha = sha256(c.archive);
      for (auto& ch : *sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Console l;
    EXPECT_FALSE(ensure_version(ctx, "2.0.0", serve(c.archive, sha), fw.path(), l.fn())) << c.what;
    const auto lines = l.lines();
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN] Firmware 2.0.0 download failed: "));
    EXPECT_THAT(lines[1], HasSubstr(c.error)) << c.what;
    EXPECT_EQ(tree(fw.path()), before) << c.what;
    EXPECT_TRUE(leftovers(fw.path()).empty()) << c.what;
  }

  EXPECT_FALSE(ensure_version(ctx, "2.0.0", Json{{"version", "2.0.0"}}, fw.path(), log_fn));
  EXPECT_THAT(log.lines(), ElementsAre("[WARN] Firmware 2.0.0: pas d'URL dans le catalogue"));
}

class Legacy : public Downloads {
 protected:
  void SetUp() override {
    server.put("files/VKT-N_firmware_2.0.0.bin", "samd 2.0.0");
    for (const char* annex : ANNEX_FILES) server.put(std::string("files/") + annex, annex);
  }
  void answer(const std::string& json) { server.put("update-2804001/check-update.php", json); }
};

TEST_F(Legacy, LatestImageAndAnnexesLandFlat) {
  answer(R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/VKT-N_firmware_2.0.0.bin"})");
  EXPECT_EQ(download_last_firmware(ctx, fw / "firmwares", log_fn), "2.0.0");
  std::map<std::string, std::string> expected = {{"VKT-N_firmware_2.0.0.bin", "samd 2.0.0"}};
  for (const char* annex : ANNEX_FILES) expected[annex] = annex;
  EXPECT_EQ(tree(fw / "firmwares"), expected);
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO] Latest firmware is v2.0.0", "[INFO] Downloading firmware..",
                          "[INFO] Firmware downloaded"));
  const auto posts = server.wait_records("check-update.php", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], R"({"ip":"127.0.0.1","type":"download"})");
  EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(Legacy, BadAnswersStopWithOneConsoleLine) {
  const struct {
    std::string answer;
    std::size_t lines_logged;
    std::string error;
  } cases[] = {
      {R"({"latestVersion":"2.0.0"})", 2, "firmwareUrl"},
      {R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/"})", 2, "unsafe"},
      {R"({"firmwareUrl":"{{origin}}/files/VKT-N_firmware_2.0.0.bin"})", 0, "latestVersion"},
      {"not json", 0, "parse error"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    Console l, out;
    ctx.console = out.fn();
    EXPECT_FALSE(download_last_firmware(ctx, fw / "firmwares", l.fn())) << c.answer;
    EXPECT_EQ(l.lines().size(), c.lines_logged) << c.answer;
    ASSERT_EQ(out.lines().size(), 1u) << c.answer;
    EXPECT_THAT(out.lines()[0], ::testing::StartsWith("[ERROR] Failed to check for update: "));
    EXPECT_THAT(out.lines()[0], HasSubstr(c.error));
  }
  EXPECT_TRUE(tree(fw.path()).empty());
}

}  // namespace
}  // namespace orvane
