/*
 * These tests check the version helpers used to order firmware. compare_versions compares
 * dot-separated numbers part by part and throws on any part it cannot read. version_from_filename
 * takes the first three-part numeric run of a file name and uses a fallback otherwise. version_key
 * turns a version into a sortable integer vector in which unreadable text sorts lowest, and
 * max_version uses that key to pick the highest entry.
 */
#include "firmware/firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Missing trailing parts count as zero ("1.5" equals "1.5.0"). Leading zeros, spaces around a part
// and a leading plus are ignored, while "-1" reads as negative and so is below 0. Each case is
// also checked swapped to show the result is antisymmetric.
TEST(CompareVersions, NumericPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.5", "1.5.0", 0},      {"1.5.41", "1.5.5", 1},      {"2.0", "1.9.99", 1},
      {"1.5.30", "1.5.41", -1}, {"1.10.0", "1.9.0", 1},      {"1.5.41", "1.5.41", 0},
      {"01.5.41", "1.5.41", 0}, {" 1 .5. 41 ", "1.5.41", 0}, {"+1.5.41", "1.5.41", 0},
      {"-1.5", "0.5", -1},      {"1.5.0.1", "1.5", 1},       {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, UnreadablePartFailsInsteadOfCountingAsZero) {
  // Each value has an empty part, a non-numeric part or suffix, a bare sign, or a part too large
  // to hold, as the 20-digit one shows. Each must throw, on either side of the comparison.
  for (const char* bad : {"1.5.x", "", "2.0.0-rc1", "1..5", "1.5.", ".1", "1.5.41 rc", "+", "1.5.-",
                          "99999999999999999999.0"}) {
    EXPECT_THROW(compare_versions(bad, "1.5.41"), std::invalid_argument) << "'" << bad << "'";
    EXPECT_THROW(compare_versions("1.5.41", bad), std::invalid_argument) << "'" << bad << "'";
  }
}

// Only the file name is searched, never the directories: "/data/1.5.41/2.0.0/VKT-N_firmware.bin"
// gives the fallback. The first run of three numbers wins, so "fw_1.5.41.2.bin" gives 1.5.41 and
// "a1.2.b3.4.5c" gives 3.4.5. A two-part run ("1.2.bin") or a trailing slash, which leaves an
// empty file name, gives the fallback. Without a fallback argument the default is 1.5.30.
TEST(VersionFromFilename, FirstThreePartRunOfTheFileName) {
  struct Case {
    const char* path;
    const char* fallback;
    const char* expected;
  };
  const Case cases[] = {
      {"", "1.5.30", "1.5.30"},
      {"", "", ""},
      {"VKT-N_firmware_1.5.41.bin", "", "1.5.41"},
      {"fw_1.5.41.2.bin", "", "1.5.41"},
      {"NINA_W102-2.0.0.rc.bin", "", "2.0.0"},
      {"/data/1.5.41/2.0.0/VKT-N_firmware.bin", "fb", "fb"},
      {"/data/1.5.41/VKT-N_firmware_1.5.5.bin", "", "1.5.5"},
      {"a1.2.b3.4.5c", "", "3.4.5"},
      {"v10.20.30", "", "10.20.30"},
      {"1.2.bin", "", ""},
      {"/data/1.5.41/", "fb", "fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_from_filename(c.path, c.fallback), c.expected) << c.path;
  }
  EXPECT_EQ(version_from_filename(""), "1.5.30");
  EXPECT_EQ(version_from_filename("plain.bin"), "1.5.30");
}

// Unreadable text gives {0}, which sorts below every real version. Unlike compare_versions, the
// keys order "1.5" below "1.5.0", because the shorter vector is a prefix of the longer one.
TEST(VersionKey, SortsNumericallyWithUnreadableLast) {
  EXPECT_EQ(version_key("1.5.41"), (VersionKey{1, 5, 41}));
  EXPECT_EQ(version_key("beta"), (VersionKey{0}));
  EXPECT_EQ(version_key(""), (VersionKey{0}));
  EXPECT_LT(version_key("1.5"), version_key("1.5.0"));
  EXPECT_LT(version_key("1.5.0"), version_key("1.5.1"));

  std::vector<std::string> v = {"1.5.5", "beta", "2.0.0", "1.5.41"};
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return version_key(a) > version_key(b); });
  EXPECT_EQ(v, (std::vector<std::string>{"2.0.0", "1.5.41", "1.5.5", "beta"}));
}

// The highest key wins, and among equal keys the first one listed, as the 01.5.41 pair shows.
// "1.5.0" beats "1.5" because {1,5,0} > {1,5}. In the last call, "" and "x.1" both key to {0},
// which is below {0,0,1}. When nothing is readable, the result is "".
TEST(MaxVersion, HighestReadableFirstOfEqualKeys) {
  EXPECT_EQ(max_version({"1.5.41", "2.0.0", "beta"}), "2.0.0");
  EXPECT_EQ(max_version({"beta"}), "");
  EXPECT_EQ(max_version({}), "");
  EXPECT_EQ(max_version({"1.5.41", "01.5.41"}), "1.5.41");
  EXPECT_EQ(max_version({"01.5.41", "1.5.41"}), "01.5.41");
  EXPECT_EQ(max_version({"1.5", "1.5.0"}), "1.5.0");
  EXPECT_EQ(max_version({"", "x.1", "0.0.1"}), "0.0.1");
}

}  // namespace
}  // namespace orvane
