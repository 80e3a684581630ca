// Extraction of hostile and valid archives: refused before anything is written, or each entry
// checked against its declared size and CRC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "server/downloads.h"
#include "server/zip_builder.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using test::TempDir;
using test::zip_archive;
using test::ZipEntry;
using ::testing::HasSubstr;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<ZipEntry> many(int n) {
  std::vector<ZipEntry> v;
  for (int i = 0; i < n; ++i) v.push_back({"f" + std::to_string(i), "x"});
  return v;
}

// The output path out/sub does not exist beforehand, so this also shows that missing parent
// folders are created; 32 one-byte entries is the largest count that passes, since the table below
// refuses 33.
TEST(SafeExtract, ValidFlatArchiveIsExtracted) {
  TempDir dir;
  test::write_file(dir / "a.zip", zip_archive({{"manifest.json", "{}"}, {"b.bin", "hello"}}));
  safe_extract(dir / "a.zip", dir / "out/sub");
  EXPECT_EQ(read(dir / "out/sub/manifest.json"), "{}");
  EXPECT_EQ(read(dir / "out/sub/b.bin"), "hello");

  test::write_file(dir / "max.zip", zip_archive(many(32)));
  EXPECT_NO_THROW(safe_extract(dir / "max.zip", dir / "max"));
}

// Every case's first entry, ok.bin, is valid, so an archive refused only after writing would leave
// the out folder behind. Checking that the folder does not exist shows the refusal came first. In
// the size case the declared sizes add up to 1 + 32 MiB + 32 MiB, which is 64 MiB plus one byte.
TEST(SafeExtract, HostileArchivesAreRefused) {
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* error;
    bool checked_before_writing;
  } cases[] = {
      {"33 entries", many(33), "zip: trop d'entrées (33)", true},
      {"folder part",
       {{"ok.bin", "x"}, {"sub/file.bin", "x"}},
       "zip: entrée non sûre 'sub/file.bin'",
       true},
      {"folder entry", {{"ok.bin", "x"}, {"sub/", ""}}, "zip: entrée non sûre 'sub/'", true},
      {"absolute",
       {{"ok.bin", "x"}, {"/etc/x.bin", "x"}},
       "zip: entrée non sûre '/etc/x.bin'",
       true},
      {"dot-dot", {{"ok.bin", "x"}, {"../x.bin", "x"}}, "zip: entrée non sûre '../x.bin'", true},
      {"dot-dot alone", {{"ok.bin", "x"}, {"..", "x"}}, "zip: entrée non sûre '..'", true},
      {"backslash", {{"ok.bin", "x"}, {"a\\b.bin", "x"}}, "zip: entrée non sûre 'a\\b.bin'", true},
      {"empty name", {{"ok.bin", "x"}, {"", "x"}}, "zip: entrée non sûre ''", true},
      // Names are judged whole, as the server's other names.
      {"control character",
       {{"ok.bin", "x"}, {"a\x1b.bin", "x"}},
       "zip: entrée non sûre 'a\\u001b.bin'",
       true},
      {"marker planted", {{"ok.bin", "x"}, {".catalog_sha", "x"}}, "'.catalog_sha'", true},
      {"reserved", {{"ok.bin", "x"}, {"_beta", "x"}}, "'_beta'", true},
      {"blanks around", {{"ok.bin", "x"}, {" a.bin", "x"}}, "' a.bin'", true},
      {"64 MiB + 1 declared",
       {{"ok.bin", "x"}, {"a.bin", "x", 32u * 1024 * 1024}, {"b.bin", "x", 32u * 1024 * 1024}},
       "zip: taille décompressée excessive (bombe ?)",
       true},
      {"CRC mismatch",
       {{"ok.bin", "x"}, {"b.bin", "data", std::nullopt, 0x12345678u}},
       "CRC",
       false},
      {"longer than declared",
       {{"ok.bin", "x"}, {"b.bin", "0123456789", 4u}},
       "plus longue que déclarée",
       false},
  };
  // Each case gets its own TempDir, so an out folder left by one case cannot hide or fake the
  // result of the next.
  for (const auto& c : cases) {
    TempDir dir;
    test::write_file(dir / "a.zip", zip_archive(c.entries));
    try {
      safe_extract(dir / "a.zip", dir / "out");
      // Reached only when safe_extract returns without throwing; a thrown exception other than
      // std::runtime_error would end the test instead.
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
    }
    // Cases marked false have their fault in the entry data (CRC, real length), so the out folder
    // is not checked for them.
    if (c.checked_before_writing) {
      EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.what;
    }
  }
}

// A file without ZIP structure must throw std::runtime_error and leave no output folder, like the
// refused archives above.
TEST(SafeExtract, NotAnArchive) {
  TempDir dir;
  test::write_file(dir / "a.zip", "this is not a zip");
  EXPECT_THROW(safe_extract(dir / "a.zip", dir / "out"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
}  // namespace orvane
