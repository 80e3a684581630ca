/*
 * Unit tests for FirmwareSelection, which picks the firmware files for five slots from a folder
 * tree under a temporary root. A release catalog, a chosen release, a test build or a debug folder
 * override can change that pick. Each fixture test builds its selection through make(), fills the
 * root with placeholder files via write_file, then reads versions, paths and modes back. Notes
 * about skipped versions are collected in notes_ so they can be checked. Free tests cover the
 * environment override parser and the bytes of the committed firmware folder, and one test races
 * readers against a writer.
 */
#include "firmware/selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/firmware.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Paths are compared as strings because the selection returns its slot paths as std::string.
std::string p(const fs::path& path) {
  return path.string();
}

// Builds a minimal catalog in which each version gets an empty file list and the subtitle "sub
// <version>", so a release_text result can be traced to one entry, e.g. "1.5.41" gives "sub
// 1.5.41".
Json release_catalog(const std::string& latest, const std::vector<std::string>& versions) {
  Json c = {{"latest", latest}, {"versions", Json::array()}};
  for (const auto& v : versions) {
    c["versions"].push_back({{"version", v}, {"files", Json::array()}, {"subtitle", "sub " + v}});
  }
  return c;
}

// Writes one file for each of the five slots, and only the SAMD image carries the version in its
// name. The two dataflash files get different JSON arrays so that a mix-up between those slots
// shows in comparisons.
void write_full_set(const fs::path& dir, const std::string& version) {
  write_file(dir / ("VKT-N_firmware_" + version + ".bin"));
  write_file(dir / "NINA_W102-2.0.0.rc.bin");
  write_file(dir / "dataflashfirm.json", "[1]");
  write_file(dir / "dataflashsoft.json", "[2]");
  write_file(dir / "passthroughESP32-115200.bin");
}

class SelectionTest : public ::testing::Test {
 protected:
  // Passes a root provider returning the temporary folder, the optional override folder, Linux as
  // the platform, and a note sink that appends to notes_. The lambdas capture this, so the
  // selection must not outlive the fixture.
  FirmwareSelection make(std::optional<fs::path> dir_override = std::nullopt) {
    return FirmwareSelection({[this] { return root_.path(); }, std::move(dir_override), Os::Linux,
                              [this](const std::string& l) { notes_.push_back(l); }});
  }
  TempDir root_;
  std::vector<std::string> notes_;
};

// The local 1.5.30 image lies below every catalog version, and it gets neither a listing nor a
// catalog entry.
TEST_F(SelectionTest, CatalogVersionsAreOfferedAboveTheFloorOnly) {
  write_file(root_ / "1.5.30" / "VKT-N_firmware_1.5.30.bin");
  auto sel = make();
  sel.set_catalog(release_catalog("2.0.0", {"2.0.0", "1.5.41"}));
  EXPECT_EQ(sel.all_versions(), (std::vector<std::string>{"2.0.0", "1.5.41"}));
  EXPECT_EQ(sel.latest_default_version(), "2.0.0");
  // The latest release is not on disk yet: nothing to write.
  EXPECT_EQ(sel.firmware_paths(), FirmwareSet{});
  EXPECT_EQ(sel.catalog_entry("1.5.41")->at("subtitle"), "sub 1.5.41");
  EXPECT_FALSE(sel.catalog_entry("1.5.30"));
  // With no version given, the catalog's latest (2.0.0) is used. An unknown key or an unknown
  // version yields an empty string rather than an error.
  EXPECT_EQ(sel.release_text(std::nullopt, "subtitle"), "sub 2.0.0");
  EXPECT_EQ(sel.release_text("1.5.41", "notice"), "");
  EXPECT_EQ(sel.release_text("9.9.9", "subtitle"), "");
}

TEST_F(SelectionTest, WithoutServerTheFolderDecides) {
  write_full_set(root_.path(), "1.5.41");
  // A lone SAMD image for 1.5.40 can still be looked up by version, yet only the complete 1.5.41
  // set is offered in all_versions.
  write_file(root_ / "VKT-N_firmware_1.5.40.bin");
  auto sel = make();
  EXPECT_EQ(sel.all_versions(), (std::vector<std::string>{"1.5.41"}));
  EXPECT_EQ(sel.latest_default_version(), "1.5.41");
  EXPECT_EQ(sel.current_firmware_path(), p(root_ / "VKT-N_firmware_1.5.41.bin"));
  EXPECT_EQ(sel.find_version_entry("1.5.40")->samd, "VKT-N_firmware_1.5.40.bin");
  EXPECT_FALSE(sel.find_version_entry("1.5.39"));
  for (auto slot : SLOTS) EXPECT_NE(sel.firmware_paths().at(slot), "") << slot;

  // An empty catalog "latest" does not hide the local one.
  sel.set_catalog(release_catalog("", {}));
  EXPECT_EQ(sel.latest_default_version(), "1.5.41");
}

TEST_F(SelectionTest, EmptyFolderGivesNothing) {
  auto sel = make();
  EXPECT_EQ(sel.latest_default_version(), "");
  EXPECT_EQ(sel.firmware_paths(), FirmwareSet{});
  EXPECT_EQ(sel.current_firmware_path(), "");
  EXPECT_TRUE(sel.all_versions().empty());
  EXPECT_EQ(sel.mode(), SelectionMode::Default);
}

TEST_F(SelectionTest, ChosenReleaseIsUsedAsIsOrFallsBackToTheDefault) {
  // Subfolder a holds a complete 1.5.41 set while b holds only a newer SAMD image. The default
  // still follows the highest version (1.5.50), even though its set is incomplete.
  write_full_set(root_ / "a", "1.5.41");
  write_file(root_ / "b" / "VKT-N_firmware_1.5.50.bin");
  auto sel = make();
  ASSERT_EQ(sel.latest_default_version(), "1.5.50");

  sel.set_choice(SelectionChoice::release("1.5.41"));
  EXPECT_EQ(sel.mode(), SelectionMode::ChosenRelease);
  EXPECT_EQ(sel.firmware_paths(), resolve_set(root_ / "a", std::nullopt, Os::Linux));

  // A chosen local set is not filled from the default: its missing slots stay empty.
  const FirmwareSet latest = sel.default_version_set();
  EXPECT_EQ(latest.bossac, p(root_ / "b" / "VKT-N_firmware_1.5.50.bin"));
  EXPECT_EQ(latest.espflash, "");

  // Not on disk (no fetch done yet): the default set is written.
  sel.set_choice(SelectionChoice::release("2.0.0"));
  EXPECT_EQ(sel.firmware_paths(), latest);
  // The choice keeps the requested version even though the written paths fell back to the default.
  EXPECT_EQ(sel.choice().firmware_override, "2.0.0");
}

TEST_F(SelectionTest, FolderOverrideWinsSlotBySlot) {
  write_full_set(root_.path(), "1.5.41");
  TempDir debug;
  write_file(debug / "VKT-N_firmware_9.0.1.bin");
  write_file(debug / "dataflashsoft.json", "[9]");

  // Passing the debug folder as override sets the mode at construction, without any set_choice
  // call.
  auto sel = make(debug.path());
  EXPECT_EQ(sel.mode(), SelectionMode::DebugFolder);
  const FirmwareSet s = sel.firmware_paths();
  // Slots found in the override folder come from there. The rest (nrffirm, espflash, passthr) come
  // from the root set.
  EXPECT_EQ(s.bossac, p(debug / "VKT-N_firmware_9.0.1.bin"));
  EXPECT_EQ(s.nrfsoft, p(debug / "dataflashsoft.json"));
  EXPECT_EQ(s.nrffirm, p(root_ / "dataflashfirm.json"));
  EXPECT_EQ(s.espflash, p(root_ / "NINA_W102-2.0.0.rc.bin"));
  EXPECT_EQ(s.passthr, p(root_ / "passthroughESP32-115200.bin"));
  EXPECT_EQ(sel.current_firmware_path(), p(debug / "VKT-N_firmware_9.0.1.bin"));

  // A folder with no recognised SAMD image keeps the default one.
  TempDir build;
  write_file(build / "app.bin");
  // app.bin does not match the SAMD image name pattern, so the test build contributes nothing and
  // the whole default set is used.
  sel.set_choice(SelectionChoice::test_build("Nightly", build.path()));
  EXPECT_EQ(sel.mode(), SelectionMode::TestBuild);
  EXPECT_EQ(sel.firmware_paths(), sel.default_version_set());

  sel.set_choice(SelectionChoice::default_choice());
  EXPECT_EQ(sel.mode(), SelectionMode::Default);
}

TEST_F(SelectionTest, NonNumericVersionsAreLeftOutWithANote) {
  write_file(root_ / "x" / "manifest.json", R"({"version": "dev-x", "files": {}})");
  write_file(root_ / "y" / "VKT-N_firmware_1.5.41.bin");
  auto sel = make();
  // The empty version string is dropped without a note, while "beta" is dropped with one. The
  // local note comes before the catalog note in notes_.
  sel.set_catalog(release_catalog("beta", {"beta", "1.6.0", "1.5.41", ""}));
  EXPECT_EQ(sel.all_versions(), (std::vector<std::string>{"1.6.0", "1.5.41"}));
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "(firmware version skipped: 'dev-x' is not a numeric version)",
                        "(firmware version skipped: 'beta' is not a numeric version)"}));
  // It can still be the default.
  EXPECT_EQ(sel.latest_default_version(), "beta");
}

TEST_F(SelectionTest, BetaBuildLookUpByLabelOrName) {
  auto sel = make();
  // "b-1" is the first build's name and also the second build's label, and the lookup is expected
  // to return the first build.
  sel.set_beta_builds({{{"name", "b-1"}, {"label", "First"}},
                       {{"name", "b-2"}, {"label", "b-1"}},
                       {{"name", "b-3"}, {"label", "Third"}}});
  EXPECT_EQ(sel.beta_build("First")->at("name"), "b-1");
  EXPECT_EQ(sel.beta_build("b-1")->at("name"), "b-1");
  EXPECT_EQ(sel.beta_build("b-3")->at("label"), "Third");
  EXPECT_FALSE(sel.beta_build("none"));
}

TEST(FirmwareDirOverride, ReadFromTheEnvironmentWithHomeExpanded) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* value;
    std::optional<fs::path> expected;
  };
  // A leading "~" is expanded from HOME only when it stands alone or is followed by "/". "~bob"
  // and a tilde later in the path stay literal, and a null or empty value gives no override.
  const Case cases[] = {
      {nullptr, std::nullopt},          {"", std::nullopt},
      {"~", fs::path("/home/tester")},  {"~/fw/dev", fs::path("/home/tester/fw/dev")},
      {"/opt/fw", fs::path("/opt/fw")}, {"~bob/fw", fs::path("~bob/fw")},
      {"rel/~/x", fs::path("rel/~/x")},
  };
  for (const auto& c : cases) {
    ScopedEnv fw("ORVANE_FW_DIR", c.value);
    EXPECT_EQ(firmware_dir_override_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Readers racing a writer must only ever see one whole selection and one whole catalog.
TEST_F(SelectionTest, ConcurrentReadersNeverSeeAMixedSelection) {
  write_full_set(root_.path(), "1.5.41");
  TempDir a, b;
  write_file(a / "VKT-N_firmware_7.0.1.bin");
  write_file(b / "VKT-N_firmware_7.0.2.bin");
  const std::string a_img = p(a / "VKT-N_firmware_7.0.1.bin");
  const std::string b_img = p(b / "VKT-N_firmware_7.0.2.bin");
  const std::string default_img = p(root_ / "VKT-N_firmware_1.5.41.bin");

  auto sel = make();
  const SelectionChoice choices[] = {
      SelectionChoice::test_build("A", a.path()), SelectionChoice::debug_folder(b.path()),
      SelectionChoice::release("1.5.41"), SelectionChoice::default_choice()};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // Each reader checks three things: the choice is one of the four written, the image is one of
    // three possible paths, and a catalog's tag equals its first subtitle. Every write sets those
    // last two to the same text, so a mismatch means a catalog was read half-replaced.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const SelectionChoice c = sel.choice();
        if (std::find(std::begin(choices), std::end(choices), c) == std::end(choices)) ++bad;
        const std::string img = sel.current_firmware_path();
        if (img != a_img && img != b_img && img != default_img) ++bad;
        if (auto cat = sel.catalog()) {
          if ((*cat)["tag"] != (*cat)["versions"][0]["subtitle"]) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 400; ++i) {
    // Cycling on i % 4 visits each choice 100 times. Release "1.5.41" and the default both resolve
    // to the root image, which is why only three image paths are allowed.
    sel.set_choice(choices[i % 4]);
    // The latest stays the local 1.5.41; the catalog's texts change with every write.
    Json cat = release_catalog("1.5.41", {"1.5.41"});
    cat["tag"] = cat["versions"][0]["subtitle"] = "write " + std::to_string(i);
    sel.set_catalog(std::move(cat));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DevelopmentSet, CommittedFolderResolvesAllFiveSlots) {
  const fs::path dir = orvane::test::source_root() / "firmwares";
  // A null note sink is passed, so this selection has nowhere to report skipped versions.
  FirmwareSelection sel({[dir] { return dir; }, std::nullopt, Os::Linux, nullptr});
  EXPECT_EQ(sel.latest_default_version(), "1.5.41");
  const FirmwareSet s = sel.firmware_paths();
  for (auto slot : SLOTS) EXPECT_NE(s.at(slot), "") << slot;
  EXPECT_EQ(version_from_filename(s.bossac, ""), "1.5.41");
  EXPECT_NE(resolve_set(dir, std::nullopt, Os::Windows).passthr, "");

  // Both SAMD images start with an initial stack pointer inside SRAM.
  for (const auto& img : {s.bossac, s.passthr}) {
    std::ifstream in(img, std::ios::binary);
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    // The first vector-table word is read little-endian. b[3] is widened to 32 bits before the
    // shift because a byte of 0x80 or more, promoted to int and shifted by 24, would overflow int.
    const std::uint32_t sp = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    EXPECT_GE(sp, 0x20000000u) << img;
    EXPECT_LE(sp, 0x20040000u) << img;
  }
  // The nRF images are JSON arrays of byte values.
  for (const auto& f : {s.nrffirm, s.nrfsoft}) {
    std::ifstream in(f);
    const Json j = Json::parse(in);
    ASSERT_TRUE(j.is_array()) << f;
    EXPECT_FALSE(j.empty());
    // Every element must be an integer byte value from 0 to 255, and the assertion stops checking
    // this file at the first bad value.
    for (const auto& v : j) ASSERT_TRUE(v.is_number_integer() && v >= 0 && v <= 255) << f;
  }
}

}  // namespace
}  // namespace orvane
