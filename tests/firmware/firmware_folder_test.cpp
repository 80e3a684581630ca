// The firmware folder's own names: how a name is told in a log line, and what the start clears
// of interrupted downloads.
#include "firmware/firmware_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/firmware_fixture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::TempDir;
using test::write_file;
using ::testing::UnorderedElementsAre;

TEST(Printable, EscapesControlsAndStrayBytesOnly) {
  const struct {
    std::string in, printable, quoted;
  } cases[] = {
      {"2.0.0", "2.0.0", "\"2.0.0\""},
      {std::string("\0x", 2), "\\u0000x", "\"\\u0000x\""},
      {std::string("2.0.0\0", 6), "2.0.0\\u0000", "\"2.0.0\\u0000\""},
      {"a\tb\r\n\x1b[31m\x7f", "a\\u0009b\\u000d\\u000a\\u001b[31m\\u007f",
       "\"a\\u0009b\\u000d\\u000a\\u001b[31m\\u007f\""},
      {"c1\xc2\x85 ls\xe2\x80\xa8", "c1\\u0085 ls\\u2028", "\"c1\\u0085 ls\\u2028\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc0\xaf", "bad\\xff\\xc0\\xaf", "\"bad\\xff\\xc0\\xaf\""},
      {"q\"b\\s", "q\"b\\s", "\"q\\\"b\\\\s\""},
  };
  for (const auto& c : cases) {
    // Streaming the expected text after each check names the failing case, since several inputs
    // hold bytes that print badly.
    EXPECT_EQ(printable(c.in), c.printable) << c.printable;
    EXPECT_EQ(quoted_name(c.in), c.quoted) << c.printable;
  }
  // With no limit given, a 100-character name keeps 80 characters plus an ellipsis inside the
  // quotes. With a limit of 3, five NULs keep three escapes plus the ellipsis, so the limit counts
  // input characters and not the six bytes each escape prints as.
  EXPECT_EQ(quoted_name(std::string(100, 'n')), "\"" + std::string(80, 'n') + "\u2026\"");
  EXPECT_EQ(quoted_name(std::string(5, '\0'), 3), "\"\\u0000\\u0000\\u0000\u2026\"");
}

// Matching ignores letter case. "_beta" is reserved only as the whole name, so "_beta2" is not.
// The suffixes .tmp, .part and .bak are reserved, and a tmp prefix counts only together with a
// .zip suffix, so "tmp", "tmp.bin" and "x.zip" stay ordinary names.
TEST(ReservedNames, TestBuildFolderAndDownloadTemporariesInAnyCase) {
  for (const char* n : {"_beta", "_BETA", "2.0.0.tmp", "2.0.0.TMP", "a.bin.part", "2.0.0.bak",
                        "tmpAb12Cd.zip", "TMP1.ZIP"})
    EXPECT_TRUE(is_reserved_name(n)) << n;
  for (const char* n : {"beta", "_beta2", "2.0.0", "tmp", "x.zip", "VKT-N_firmware_2.0.0.bin",
                        "README.md", "tmp.bin"})
    EXPECT_FALSE(is_reserved_name(n)) << n;
}

// Every file under `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The walk is recursive, so files inside sets, inside _beta and inside leftover folders all
  // appear in the map.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories get no key, so a folder that was removed or emptied shows only as the absence of
    // its files.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // generic_string keeps '/' as the separator on every platform, so the keys can be compared
    // with the literal paths below.
    out[fs::relative(e.path(), dir).generic_string()] = {std::istreambuf_iterator<char>(in),
                                                         std::istreambuf_iterator<char>()};
  }
  return out;
}

TEST(CleanDownloadLeftovers, RemovesTemporariesAndPutsBackASetAsideFolder) {
  TempDir d;
  // Kept: sets, the test builds, the folder's other files.
  write_file(d / "2.0.0" / "VKT-N_firmware_2.0.0.bin", "current");
  write_file(d / "3.0.0" / "VKT-N_firmware_3.0.0.bin", "new");
  write_file(d / "VKT-N_firmware_1.5.41.bin", "flat");
  write_file(d / "README.md", "readme");
  write_file(d / "_beta" / "b1" / "VKT-N_firmware_2.1.0.bin", "build");
  // A .tmp name inside a set is kept. Only entries directly in the root and in _beta are treated
  // as the folder's own.
  write_file(d / "2.0.0" / "x.tmp", "inside a set: not the folder's own");
  // Left by killed runs.
  write_file(d / "2.1.0.tmp" / "manifest.json", "{}");
  write_file(d / "2.1.0.tmp" / "VKT-N_firmware_2.1.0.bin", "cut");
  write_file(d / "tmpQ1w2E3.zip", "archive");
  write_file(d / "VKT-N_firmware_2.0.0.bin.part", "cut");
  // 3.0.0.bak is removed because a finished 3.0.0 exists beside it.
  write_file(d / "3.0.0.bak" / "VKT-N_firmware_3.0.0.bin", "older, replaced");
  // 1.9.0.bak has no finished 1.9.0 beside it, so it is the only copy.
  write_file(d / "1.9.0.bak" / "VKT-N_firmware_1.9.0.bin", "only copy");
  // This unfinished replacement is removed, and the set-aside 1.9.0.bak is renamed back to 1.9.0.
  write_file(d / "1.9.0.tmp" / "VKT-N_firmware_1.9.0.bin", "complete or not: unknown");
  write_file(d / "_beta" / "b2.tmp" / "VKT-N_firmware_2.2.0.bin", "cut");

  std::vector<std::string> lines;
  // The callback collects every warning line so the test can check which leftovers were named.
  clean_download_leftovers(d.path(), [&lines](const std::string& l) { lines.push_back(l); });

  // The 1.9.0 folder holds "only copy", the .bak's content, which proves the rename won over the
  // .tmp.
  EXPECT_EQ(tree(d.path()), (std::map<std::string, std::string>{
                                {"1.9.0/VKT-N_firmware_1.9.0.bin", "only copy"},
                                {"2.0.0/VKT-N_firmware_2.0.0.bin", "current"},
                                {"2.0.0/x.tmp", "inside a set: not the folder's own"},
                                {"3.0.0/VKT-N_firmware_3.0.0.bin", "new"},
                                {"README.md", "readme"},
                                {"VKT-N_firmware_1.5.41.bin", "flat"},
                                {"_beta/b1/VKT-N_firmware_2.1.0.bin", "build"}}));
  const std::string removed = "[WARN] Leftover of an interrupted download removed: ";
  // Removed entries are named relative to the root with '/' separators, as "_beta/b2.tmp" shows.
  // The put-back is reported on its own line.
  EXPECT_THAT(lines, UnorderedElementsAre(
                         removed + "2.1.0.tmp", removed + "tmpQ1w2E3.zip",
                         removed + "VKT-N_firmware_2.0.0.bin.part", removed + "3.0.0.bak",
                         removed + "1.9.0.tmp", removed + "_beta/b2.tmp",
                         "[WARN] Firmware folder 1.9.0 put back: its replacement was interrupted"));

  // A second run over the cleaned folder finds nothing. A folder that does not exist is not an
  // error and logs nothing.
  lines.clear();
  clean_download_leftovers(d.path(), [&lines](const std::string& l) { lines.push_back(l); });
  clean_download_leftovers(d / "absent", [&lines](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace orvane
