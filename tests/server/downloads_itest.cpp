// Downloads against the real local server: every failure leaves the former file or folder
// byte-for-byte intact and no ".part", ".tmp" or temporary archive behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "platform/digest.h"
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
  // Keys are paths relative to `dir`, so trees taken from different temporary folders compare
  // equal. A std::map keeps them sorted, so two trees compare equal whatever order the directory
  // walk used.
  std::map<std::string, std::string> out;
  // A missing folder counts as empty rather than reaching recursive_directory_iterator, which
  // throws on a path that does not exist.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped, so an empty folder left behind does not show up here. Temporary folder
    // names are caught by leftovers instead.
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes exact: no newline translation on Windows, so an image compares
    // byte for byte.
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()};
  }
  return out;
}

// Temporary names left anywhere under `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // Folders are walked as well as files. A folder such as "2.0.0.tmp" therefore counts even when
  // the file names inside it do not match. Unlike tree, `dir` must exist here.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The last test matches names such as "tmpab12.zip": it needs both the "tmp" start and the
    // ".zip" end.
    if (n.ends_with(".part") || n.ends_with(".tmp") ||
        (n.starts_with("tmp") && n.ends_with(".zip")))
      out.push_back(n);
  }
  return out;
}

// Leftovers and refusals tell server texts escaped: no raw control character in any line.
bool has_raw_control(const std::string& line) {
  // Reading bytes as unsigned char keeps UTF-8 bytes (0x80 and above) from turning negative. So
  // the "é" in the French messages passes, while a NUL, tab or newline (0x00–0x1f) or DEL fails.
  for (const unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The later expected messages show IMAGE is 4096 bytes and PASSTHROUGH 2048. Their different first
// arguments make their contents differ, so a declared size or digest can tell one from the other.
const std::string IMAGE = test::samd_image(0x20008000, 4096);
const std::string PASSTHROUGH = test::samd_image(0x20004000, 2048);
// A sign-in page as a captive portal would serve it in place of a file. It is neither a SAMD image
// nor JSON.
const std::string HTML = "<!DOCTYPE html><html><body>Sign in to the network</body></html>\n";

// Members are built in declaration order, which the code relies on. The server serves `root` and
// must exist before `ctx` is built from it. `fw` is kept apart as the destination, so tree(fw)
// sees only what downloads wrote. `console` takes ctx's console output, and `log` takes what the
// functions receive as their LogFn.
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
  // a.bin and b.bin differ by one byte in size and in content. A declared size or a declared
  // digest alone is therefore enough to catch b.bin served in a.bin's place.
  server.put("f/a.bin", body);
  server.put("f/empty.bin", "");
  server.put("f/b.bin", std::string(3999, 'c'));
  const fs::path dest = fw / "a.bin";
  // Seeding the destination lets every failing case check that the former content survives.
  test::write_file(dest, "former");

  const std::string sha = sha256_hex(body);
  const struct {
    std::string path;
    std::string error;  // "" = success
    // Left empty, nothing is declared, and only the HTTP status and the announced length judge the
    // answer. {4000, {}} declares a size only, {{}, sha} a digest only.
    DeclaredFile declared = {};
  } cases[] = {
      {"/_fault/truncate/f/a.bin",
       "truncated download (2000/4000 bytes): " + server.url("/_fault/truncate/f/a.bin")},
      {"/f/empty.bin", "empty download: " + server.url("/f/empty.bin")},
      {"/f/missing.bin", "HTTP 404"},
      {"/_fault/status=503/f/a.bin", "HTTP 503"},
      {"/_fault/drop/f/a.bin", "transfer"},
      {"/_fault/gzip/f/a.bin", ""},  // compressed: not compared with its length
      // Only a 2xx answer is a file; a redirect without an address is not one.
      {"/_fault/nolocation/f/a.bin", "HTTP 302 for " + server.url("/_fault/nolocation/f/a.bin")},
      {"/_fault/status=203/f/a.bin", ""},
      // A body longer than its Content-Length is no complete half.
      {"/_fault/overlong/f/a.bin", "download longer than announced (4000/2000 bytes)"},
      // A whole answer of another file: only what the index declares tells it.
      {"/f/b.bin", "size 3999 bytes, the index declares 4000", {4000, {}}},
      {"/f/b.bin", "sha256 differs from the index", {{}, sha}},
      {"/f/a.bin", "", {4000, sha}},
  };
  for (const auto& c : cases) {
    // Wine's WinHTTP ends a chunked answer cut short like a whole one: nothing tells them apart.
    if (test::under_wine() && c.path.starts_with("/_fault/drop/")) continue;
    try {
      // The call either returns normally, meaning success, or throws std::runtime_error with the
      // reason.
      download_file(ctx, server.url(c.path), dest, c.declared);
      EXPECT_EQ(c.error, "") << c.path;
      // The whole-tree comparison also rules out anything beside a.bin, such as a ".part" file,
      // after a success.
      EXPECT_EQ(tree(fw.path()), (std::map<std::string, std::string>{{"a.bin", body}}));
    } catch (const std::runtime_error& e) {
      // HasSubstr with an empty expected error matches any text. The next check is what turns an
      // unexpected throw in a success case into a failure.
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.path;
      EXPECT_NE(c.error, "") << c.path << ": " << e.what();
      EXPECT_EQ(tree(fw.path()), (std::map<std::string, std::string>{{"a.bin", "former"}}))
          << c.path;
    }
    test::write_file(dest, "former");
  }
  // Without a former file, a failure must leave the folder wholly empty. The destination must not
  // be created, even as an empty file.
  fs::remove(dest);
  EXPECT_THROW(download_file(ctx, server.url("/f/empty.bin"), dest), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(fw.path()));
}

TEST_F(Downloads, ReleaseVersionReplacesTheFolderWholeOnceComplete) {
  server.put("release/2.0.0/VKT-N_firmware_2.0.0.bin", IMAGE);
  server.put("release/2.0.0/passthroughESP32-115200.bin", PASSTHROUGH);
  server.put("release/2.0.0/dataflashfirm.json", "[1,2]");
  test::write_file(fw / "2.0.0/old.bin", "old");
  // Besides the final tree, leftovers at the end requires this stale "2.0.0.tmp" folder to be gone
  // after the run.
  test::write_file(fw / "2.0.0.tmp/stale.bin", "stale");  // from an earlier, killed run
  // Only two files are declared, the image by size and digest and the JSON by size (5 is the
  // length of "[1,2]"). The undeclared passthrough file shows a partly declared set is accepted.
  ReleaseVersion entry{
      "2.0.0",
      {"VKT-N_firmware_2.0.0.bin", "passthroughESP32-115200.bin", "dataflashfirm.json"},
      "",
      "",
      {},
      {{"VKT-N_firmware_2.0.0.bin", {IMAGE.size(), sha256_hex(IMAGE)}},
       {"dataflashfirm.json", {5, {}}}}};

  const auto got = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn);
  ASSERT_EQ(got, fw / "2.0.0") << log.text();
  // old.bin is absent from the expected tree: the folder is replaced whole, not merged with the
  // new files.
  EXPECT_EQ(tree(fw / "2.0.0"),
            (std::map<std::string, std::string>{{"VKT-N_firmware_2.0.0.bin", IMAGE},
                                                {"dataflashfirm.json", "[1,2]"},
                                                {"passthroughESP32-115200.bin", PASSTHROUGH}}));
  // ElementsAre demands exactly one line, so a successful set logs nothing per file.
  EXPECT_THAT(log.lines(), ElementsAre("[INFO] Firmware 2.0.0 ready (3 file(s))"));
  EXPECT_TRUE(leftovers(fw.path()).empty());
}

// Junk the server may send for a set: whatever it is, the former complete folder stays byte for
// byte, and the refusal says why.
TEST_F(Downloads, JunkNeverReplacesAGoodSet) {
  const std::vector<std::string> set = {"VKT-N_firmware_2.0.0.bin", "passthroughESP32-115200.bin",
                                        "NINA_W102-2.0.0.rc.bin", "dataflashfirm.json"};
  // Each base directory gets the same four names. Only the image and passthrough contents vary, so
  // each base isolates one kind of junk.
  const auto serve = [this](const std::string& dir, const std::string& image,
                            const std::string& passthrough) {
    server.put(dir + "/VKT-N_firmware_2.0.0.bin", image);
    server.put(dir + "/passthroughESP32-115200.bin", passthrough);
    server.put(dir + "/NINA_W102-2.0.0.rc.bin", "wifi");
    server.put(dir + "/dataflashfirm.json", "[1,2]");
  };
  serve("release/2.0.0", IMAGE, PASSTHROUGH);
  serve("html-image/2.0.0", HTML, PASSTHROUGH);
  serve("html-passthrough/2.0.0", IMAGE, HTML);
  // 64 zero bytes: the expected refusal reads an initial SP of 0x00000000 from them.
  serve("empty-sp/2.0.0", std::string(64, '\0'), PASSTHROUGH);
  // A valid SAMD image of the wrong size and content as the application image. Only the declared
  // sizes or digests below can refuse it.
  serve("other-image/2.0.0", PASSTHROUGH, PASSTHROUGH);
  test::write_file(fw / "2.0.0/VKT-N_firmware_2.0.0.bin", "former image");
  test::write_file(fw / "2.0.0/manifest.json", R"({"version":"2.0.0","files":{}})");
  // Captured after seeding, so the before tree includes the former manifest.json as well as the
  // former image.
  const auto before = tree(fw.path());
  const DeclaredFiles sizes = {{"VKT-N_firmware_2.0.0.bin", {IMAGE.size(), {}}}};
  const DeclaredFiles digests = {{"VKT-N_firmware_2.0.0.bin", {{}, sha256_hex(IMAGE)}}};

  const struct {
    const char* what;
    std::string base;
    std::vector<std::string> files;
    DeclaredFiles declared;
    std::string error;
  } cases[] = {
      {"HTML page as the image",
       "/html-image",
       set,
       {},
       "VKT-N_firmware_2.0.0.bin is not a SAMD image: bad initial SP 0x4f44213c"},
      {"HTML page as the passthrough image",
       "/html-passthrough",
       set,
       {},
       "passthroughESP32-115200.bin is not a SAMD image"},
      {"zeros as the image", "/empty-sp", set, {}, "bad initial SP 0x00000000"},
      {"a captive portal's page for every file",
       "/_fault/notjson/release",
       set,
       {},
       "is not a SAMD image"},
      {"302 without Location",
       "/_fault/nolocation/release",
       set,
       {},
       "HTTP 302 for " + server.url("/_fault/nolocation/release/2.0.0/VKT-N_firmware_2.0.0.bin")},
      {"another image than declared, size", "/other-image", set, sizes,
       "VKT-N_firmware_2.0.0.bin \u2014 size 2048 bytes, the index declares 4096"},
      {"another image than declared, digest", "/other-image", set, digests,
       "VKT-N_firmware_2.0.0.bin \u2014 sha256 differs from the index"},
      {"body longer than its Content-Length",
       "/_fault/overlong/release",
       set,
       {},
       "download longer than announced (4096/2048 bytes)"},
      {"cut transfer", "/_fault/truncate/release", set, {}, "aucun fichier"},
      {"one listed file missing",
       "/release",
       {set[0], set[1], "absent.bin"},
       {},
       "1 of 3 file(s) missing"},
      {"a set without its application image",
       "/release",
       {set[1], set[2]},
       {},
       "no SAMD application image in the set"},
  };
  // A fresh Console per case means l.lines().back() is this case's refusal and not an earlier one.
  for (const auto& c : cases) {
    Console l;
    // The version and file name are appended to this base. For "/_fault/nolocation/release", the
    // expected URL in that case's error is .../release/2.0.0/VKT-N_firmware_2.0.0.bin.
    ctx.settings.release_base = server.url(c.base);
    const ReleaseVersion entry{"2.0.0", c.files, "", "", {}, c.declared};
    EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", entry, fw.path(), l.fn())) << c.what;
    ASSERT_FALSE(l.lines().empty()) << c.what;
    EXPECT_THAT(l.lines().back(), ::testing::StartsWith("[WARN] Firmware 2.0.0 download failed: "))
        << c.what;
    EXPECT_THAT(l.text(), HasSubstr(c.error)) << c.what;
    // Every refusal, including one raised after some files arrived, must leave the former folder
    // exactly as captured.
    EXPECT_EQ(tree(fw.path()), before) << c.what;
    EXPECT_TRUE(leftovers(fw.path()).empty()) << c.what;
  }

  // The same set served whole replaces the folder.
  ctx.settings.release_base = server.url("/release");
  // The same folder state and declared digests now succeed. This shows the refusals above came
  // from what was served, not from the existing folder.
  EXPECT_TRUE(
      ensure_release_version(ctx, "2.0.0", {"2.0.0", set, "", "", {}, digests}, fw.path(), log_fn));
  EXPECT_EQ(tree(fw / "2.0.0")["VKT-N_firmware_2.0.0.bin"], IMAGE);
}

TEST_F(Downloads, FolderFailuresKeepTheFormerFolder) {
  test::write_file(fw / "2.0.0/keep.bin", "keep");
  test::write_file(fw / "_beta/fix/keep.bin", "keep beta");
  const auto before = tree(fw.path());

  // An empty file list is refused before any download. Its warning comes first, at lines[0].
  ReleaseVersion none{"2.0.0", {}, "", "", {}, {}};
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", none, fw.path(), log_fn));
  // Neither a.bin nor b.bin is served, so both downloads fail.
  ReleaseVersion missing{"2.0.0", {"a.bin", "b.bin"}, "", "", {}, {}};
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", missing, fw.path(), log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {}, fw / "_beta/fix", log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {"a.bin"}, fw / "_beta/fix", log_fn));
  // A name starting with a dot is refused before any download is attempted.
  EXPECT_FALSE(download_beta_set(ctx, "../up", {"a.bin"}, fw / "_beta/x", log_fn));

  EXPECT_EQ(tree(fw.path()), before);
  EXPECT_TRUE(leftovers(fw.path()).empty());
  // The indices count one line per missing file before each failure summary. There are two (a.bin,
  // b.bin) before lines[3] and one (a.bin) before lines[6].
  const auto lines = log.lines();
  EXPECT_EQ(lines[0], "[WARN] Firmware 2.0.0: no files listed in index.json");
  EXPECT_EQ(lines[3], "[WARN] Firmware 2.0.0 download failed: aucun fichier téléchargé");
  EXPECT_EQ(lines[4], "[WARN] Test build 'fix': no files listed in index.json");
  EXPECT_EQ(lines[6], "[WARN] Test build 'fix' download failed: aucun fichier téléchargé");
  EXPECT_EQ(lines[7], R"([WARN] Test build "../up" refused: leading dot)");

  // A switched-off channel makes no request.
  server.clear_records();
  // The chained assignment empties both bases. An empty base turns its channel off.
  ctx.settings.release_base = ctx.settings.beta_base = "";
  EXPECT_FALSE(ensure_release_version(ctx, "2.0.0", missing, fw.path(), log_fn));
  EXPECT_FALSE(download_beta_set(ctx, "fix", {"a.bin"}, fw / "_beta/fix", log_fn));
  // No record at all proves both calls returned without touching the network.
  EXPECT_TRUE(server.records().empty());
}

TEST_F(Downloads, TestBuildComesFromTheBetaChannel) {
  server.put("beta/fix-1/VKT-N_firmware_2.0.1.bin", IMAGE);
  server.put("beta/fix-1/dataflashsoft.json", "[3]");
  // The declared size and digest match the served image, so the set is accepted.
  const auto got =
      download_beta_set(ctx, "fix-1", {"VKT-N_firmware_2.0.1.bin"}, fw / "_beta/fix-1", log_fn,
                        {{"VKT-N_firmware_2.0.1.bin", {IMAGE.size(), sha256_hex(IMAGE)}}});
  ASSERT_EQ(got, fw / "_beta/fix-1");
  EXPECT_EQ(tree(*got), (std::map<std::string, std::string>{{"VKT-N_firmware_2.0.1.bin", IMAGE}}));
  EXPECT_THAT(log.lines(), ElementsAre("[INFO] Test build 'fix-1' ready (1 file(s))"));

  // A build needs no SAMD image of its own (the default set fills in), but what it declares
  // must hold.
  EXPECT_TRUE(download_beta_set(ctx, "fix-1", {"dataflashsoft.json"}, fw / "_beta/fix-1", log_fn));
  // Four bytes are declared but "[3]" is three, so the set is refused.
  EXPECT_FALSE(download_beta_set(ctx, "fix-1", {"dataflashsoft.json"}, fw / "_beta/fix-1", log_fn,
                                 {{"dataflashsoft.json", {4, {}}}}));
  // The image from the first call is gone because the call at 285 replaced the whole folder. The
  // refusal at 286 then kept that folder.
  EXPECT_EQ(tree(*got), (std::map<std::string, std::string>{{"dataflashsoft.json", "[3]"}}));
}

TEST_F(Downloads, SameDestinationDownloadsAreSerialised) {
  for (int i = 0; i < 3; ++i)
    server.put("release/2.0.0/f" + std::to_string(i), std::string(64, 'a' + i));
  server.put("release/2.0.0/VKT-N_firmware_2.0.0.bin", test::samd_image(0x20008000, 64));
  // drip=5 slows every file, so the two calls below overlap in time instead of finishing one after
  // the other.
  ctx.settings.release_base = server.url("/_fault/drip=5/release");
  ReleaseVersion entry{"2.0.0", {"f0", "f1", "f2", "VKT-N_firmware_2.0.0.bin"}, "", "", {}, {}};
  std::optional<fs::path> a, b;
  // Both threads share ctx and log_fn and target the same version folder.
  std::thread t1([&] { a = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn); });
  std::thread t2([&] { b = ensure_release_version(ctx, "2.0.0", entry, fw.path(), log_fn); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a && b) << log.text();
  // Exactly four files: the two runs neither mixed nor duplicated anything in the folder.
  EXPECT_EQ(tree(fw / "2.0.0").size(), 4u);
  EXPECT_TRUE(leftovers(fw.path()).empty());
}

// serve always writes the same server path, so each call replaces the archive the previous call
// served. The catalog entry carries "sha256" only when a digest is given.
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

const std::string MANIFEST = R"({"files":{"samd":"VKT-N_firmware_2.0.0.bin"}})";

TEST_F(ZipCatalog, VerifiedArchiveBecomesTheVersionFolderWithItsMarker) {
  const std::string zip =
      zip_archive({{"manifest.json", MANIFEST}, {"VKT-N_firmware_2.0.0.bin", IMAGE}});
  test::write_file(fw / "2.0.0/old.bin", "old");
  // The digest is given with a leading space and a trailing newline. The marker at the next check
  // holds the bare digest, so surrounding whitespace is trimmed.
  const Json entry = serve(zip, " " + sha256_hex(zip) + "\n");

  ASSERT_EQ(ensure_version(ctx, "2.0.0", entry, fw.path(), log_fn), fw / "2.0.0");
  EXPECT_EQ(tree(fw / "2.0.0"),
            (std::map<std::string, std::string>{{".catalog_sha", sha256_hex(zip)},
                                                {"VKT-N_firmware_2.0.0.bin", IMAGE},
                                                {"manifest.json", MANIFEST}}));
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
  // The archive is the same, but the entry has no digest.
  const Json unsigned_entry = serve(zip, std::nullopt);
  EXPECT_TRUE(ensure_version(ctx, "2.0.0", unsigned_entry, fw.path(), log_fn));
  EXPECT_TRUE(ensure_version(ctx, "2.0.0", unsigned_entry, fw.path(), log_fn));
  // wait_records waits until two requests for the archive are recorded. Neither call may reuse the
  // folder.
  EXPECT_EQ(server.wait_records("/zips/v.zip", 2).size(), 2u);
  EXPECT_FALSE(fs::exists(fw / "2.0.0/.catalog_sha"));
}

TEST_F(ZipCatalog, RefusedArchivesLeaveTheFormerFolderIntact) {
  // good starts every archive with a manifest so that each case fails on its own fault alone.
  const auto good = [](std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> v = {{"manifest.json", "{}"}};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  std::vector<ZipEntry> many = good();
  // One manifest plus 32 files gives the 33 entries named in the expected refusal.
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
      {"no application image", zip_archive({{"manifest.json", "{\"files\":{}}"}}), "*",
       "no SAMD application image in the set"},
      {"not an image",
       zip_archive({{"manifest.json", MANIFEST}, {"VKT-N_firmware_2.0.0.bin", HTML}}), "*",
       "VKT-N_firmware_2.0.0.bin is not a SAMD image"},
      {"manifest nested too deeply",
       zip_archive({{"manifest.json", "{\"files\":{},\"x\":" + std::string(100000, '[') +
                                          std::string(100000, ']') + "}"},
                    {"VKT-N_firmware_2.0.0.bin", IMAGE}}),
       "*", "manifest.json illisible: JSON nested deeper than"},
      {"marker planted",
       zip_archive({{"manifest.json", MANIFEST},
                    {"VKT-N_firmware_2.0.0.bin", IMAGE},
                    {".catalog_sha", "x"}}),
       std::nullopt, "zip: entrée non sûre '.catalog_sha'"},
      {"wrong sha", valid, std::string(64, '0'), "sha256 du zip \u2260 catalogue"},
      {"capital sha", valid, "upper", "sha256 du zip \u2260 catalogue"},
      {"not a zip", "plain text", std::nullopt, "zip"},
      {"empty", "", std::nullopt, "zip vide"},
  };
  // The former folder carries its own marker. The comparison at 413 shows a refused archive
  // neither rewrites it nor removes it.
  test::write_file(fw / "2.0.0/VKT-N_firmware_2.0.0.bin", "former image");
  test::write_file(fw / "2.0.0/.catalog_sha", "old digest");
  const auto before = tree(fw.path());
  for (const auto& c : cases) {
    std::optional<std::string> sha = c.sha;
    if (sha == "*") sha = sha256_hex(c.archive);
    // The upper-cased copy of the true digest must still be refused, so the comparison is
    // case-sensitive.
    if (sha == "upper") {
      sha = sha256_hex(c.archive);
      // std::toupper gets an unsigned char cast, since passing a negative char value is undefined.
      for (auto& ch : *sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Console l;
    EXPECT_FALSE(ensure_version(ctx, "2.0.0", serve(c.archive, sha), fw.path(), l.fn())) << c.what;
    const auto lines = l.lines();
    // Exactly two lines are expected: the "Downloading firmware 2.0.0.." line seen in the test
    // above, then the refusal.
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN] Firmware 2.0.0 download failed: "));
    EXPECT_THAT(lines[1], HasSubstr(c.error)) << c.what;
    EXPECT_EQ(tree(fw.path()), before) << c.what;
    EXPECT_TRUE(leftovers(fw.path()).empty()) << c.what;
  }

  // An entry without "url" is refused with a single warning and no "Downloading" line.
  EXPECT_FALSE(ensure_version(ctx, "2.0.0", Json{{"version", "2.0.0"}}, fw.path(), log_fn));
  EXPECT_THAT(log.lines(), ElementsAre("[WARN] Firmware 2.0.0: pas d'URL dans le catalogue"));
}

const char* const PASSTHROUGH_ANNEX = "passthroughESP32-115200.bin";

class Legacy : public Downloads {
 protected:
  // Each annex's body is its own name, except the passthrough annex, which needs a real image to
  // pass the SAMD check.
  void SetUp() override {
    server.put("files/VKT-N_firmware_2.0.0.bin", IMAGE);
    for (const char* annex : ANNEX_FILES)
      server.put(std::string("files/") + annex,
                 annex == std::string(PASSTHROUGH_ANNEX) ? PASSTHROUGH : annex);
  }
  // This sets the body the check-update endpoint answers with for the next call.
  void answer(const std::string& json) { server.put("update-2804001/check-update.php", json); }
};

TEST_F(Legacy, LatestImageAndAnnexesLandFlat) {
  answer(R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/VKT-N_firmware_2.0.0.bin"})");
  // The result is the version the answer named.
  EXPECT_EQ(download_last_firmware(ctx, fw / "firmwares", log_fn), "2.0.0");
  std::map<std::string, std::string> expected = {{"VKT-N_firmware_2.0.0.bin", IMAGE}};
  for (const char* annex : ANNEX_FILES) expected[annex] = annex;
  expected[PASSTHROUGH_ANNEX] = PASSTHROUGH;
  EXPECT_EQ(tree(fw / "firmwares"), expected);
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO] Latest firmware is v2.0.0", "[INFO] Downloading firmware..",
                          "[INFO] Firmware downloaded"));
  // The update check is a JSON POST that reports the client's address and the kind of request.
  const auto posts = server.wait_records("check-update.php", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], R"({"ip":"127.0.0.1","type":"download"})");
  EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(Legacy, BadAnswersStopWithOneConsoleLine) {
  const struct {
    std::string answer;
    // 2 matches the two lines logged before downloading in the success test. 0 means the answer
    // was refused before the version was logged.
    std::size_t lines_logged;
    std::string error;
  } cases[] = {
      {R"({"latestVersion":"2.0.0"})", 2, "firmwareUrl"},
      {R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/"})", 2, "unsafe"},
      // Only a SAMD image name may land among the folder's own files.
      {R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/README.md"})", 2,
       R"(firmware file name "README.md" is not a SAMD image name)"},
      {R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/_beta"})", 2, "reserved name"},
      {R"({"latestVersion":"2\u0000","firmwareUrl":"{{origin}}/f/VKT-N_firmware_2.0.0.bin\u0000"})",
       2, R"(unsafe firmware file name "VKT-N_firmware_2.0.0.bin\u0000")"},
      {R"({"firmwareUrl":"{{origin}}/files/VKT-N_firmware_2.0.0.bin"})", 0, "latestVersion"},
      {"not json", 0, "parse error"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    Console l, out;
    // Replacing the console per case means exactly one error line belongs to each answer.
    ctx.console = out.fn();
    EXPECT_FALSE(download_last_firmware(ctx, fw / "firmwares", l.fn())) << c.answer;
    EXPECT_EQ(l.lines().size(), c.lines_logged) << c.answer;
    ASSERT_EQ(out.lines().size(), 1u) << c.answer;
    EXPECT_THAT(out.lines()[0], ::testing::StartsWith("[ERROR] Failed to check for update: "));
    EXPECT_THAT(out.lines()[0], HasSubstr(c.error));
    for (const auto& line : l.lines()) EXPECT_FALSE(has_raw_control(line)) << line;
    EXPECT_FALSE(has_raw_control(out.lines()[0])) << out.lines()[0];
  }
  // No case created anything under fw, not even the "firmwares" folder.
  EXPECT_TRUE(tree(fw.path()).empty());
}

TEST_F(Legacy, JunkNeverReplacesTheFormerImage) {
  test::write_file(fw / "VKT-N_firmware_2.0.0.bin", "former image");
  test::write_file(fw / PASSTHROUGH_ANNEX, "former passthrough");
  const auto before = tree(fw.path());
  answer(
      R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/_fault/notjson/files/VKT-N_firmware_2.0.0.bin"})");
  Console out;
  ctx.console = out.fn();
  // Here the flat folder is fw itself, holding the former image and passthrough.
  EXPECT_FALSE(download_last_firmware(ctx, fw.path(), log_fn));
  EXPECT_THAT(out.text(), HasSubstr("VKT-N_firmware_2.0.0.bin is not a SAMD image"));

  // The image is now valid, but the passthrough annex is junk.
  server.put("files/" + std::string(PASSTHROUGH_ANNEX), HTML);
  answer(R"({"latestVersion":"2.0.0","firmwareUrl":"{{origin}}/files/VKT-N_firmware_2.0.0.bin"})");
  EXPECT_FALSE(download_last_firmware(ctx, fw.path(), log_fn));
  EXPECT_THAT(out.text(), HasSubstr("passthroughESP32-115200.bin is not a SAMD image"));
  // Files completed before the failure stay; the passthrough image is the former one.
  auto expected = before;
  expected["VKT-N_firmware_2.0.0.bin"] = IMAGE;
  expected["dataflashfirm.json"] = "dataflashfirm.json";
  expected["dataflashsoft.json"] = "dataflashsoft.json";
  expected["NINA_W102-2.0.0.rc.bin"] = "NINA_W102-2.0.0.rc.bin";
  // The new image and three annexes landed before the passthrough failed, and the former
  // passthrough stayed.
  EXPECT_EQ(tree(fw.path()), expected);
  EXPECT_TRUE(leftovers(fw.path()).empty());
}

}  // namespace
}  // namespace orvane
