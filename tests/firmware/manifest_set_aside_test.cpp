// A version folder whose manifest.json cannot be read safely (too large, nested too deeply) is
// set aside: not a version, named once on the console, and left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/firmware_sets.h"
#include "support/firmware_fixture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

TEST(ManifestSetAside, HostileManifestsTakeTheirFolderOutOfTheListing) {
  TempDir d;
  write_file(d / "2.0.0" / "manifest.json", R"({"version": "2.0.0", "files": {"samd": "a.bin"}})");
  std::string deep = R"({"version": "3.0.0", "files": {"samd": )";
  for (int i = 0; i < 50000; ++i) deep += "[";
  write_file(d / "3.0.0" / "manifest.json", deep);
  write_file(d / "3.0.0" / "VKT-N_firmware_3.0.0.bin", "image");
  write_file(d / "3.1.0" / "manifest.json",
             R"({"version": "3.1.0", "files": {}, "x": ")" + std::string(2 << 20, 'x') + "\"}");
  // Not valid JSON, but readable: still a version folder, resolved by its file names.
  write_file(d / "1.5.41" / "manifest.json", "not json");
  write_file(d / "1.5.41" / "VKT-N_firmware_1.5.41.bin", "image");

  std::string err;
  const ConsoleFn console = [&err](const std::string& line) { err += line + "\n"; };
  std::vector<std::string> versions;
  for (int i = 0; i < 2; ++i) {
    versions.clear();
    for (const auto& v : list_versions(d.path(), console)) versions.push_back(v.version);
  }
  // A folder given by hand is still resolved, by its file names.
  EXPECT_EQ(resolve_set(d / "3.0.0").bossac, (d / "3.0.0" / "VKT-N_firmware_3.0.0.bin").string());

  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.5.41"}));
  EXPECT_THAT(err, HasSubstr("[WARN] Firmware folder set aside: " + (d / "3.0.0").string() +
                             " — its manifest.json cannot be read (JSON nested deeper than 64 "
                             "levels refused)\n"));
  EXPECT_THAT(err, HasSubstr("[WARN] Firmware folder set aside: " + (d / "3.1.0").string() +
                             " — its manifest.json cannot be read (larger than 1048576 bytes)\n"));
  // One line per folder however often it is listed; nothing is deleted.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_TRUE(fs::exists(d / "3.0.0" / "manifest.json"));
  EXPECT_TRUE(fs::exists(d / "3.1.0" / "manifest.json"));
}

}  // namespace
}  // namespace orvane
