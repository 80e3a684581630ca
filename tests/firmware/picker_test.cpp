/*
 * These tests drive FirmwarePicker through a FakeSource server and a fixture that records every
 * log line, emitted event and console line. The picker's select calls hand their work to the
 * fixture's spawn, which starts a real thread. Each check therefore calls join() first, and the
 * recordings are guarded by one mutex. The fake records whether the firmwares-ready gate was open
 * during each fetch, which shows that a download closes the gate and reopens it afterwards. A
 * shared FirmwareSelection over a temporary root holds the catalog, the test-build list and the
 * current choice, and both the test and the picker read and change it.
 */
#include "firmware/picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/firmware_fixture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::TempDir;
using test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lock warning ends with the label of the refused choice, which each test appends.
const std::string LOCK =
    "[WARN] ⚠️ Update in progress — firmware target is locked; ignoring "
    "change to ";

void write_full_set(const fs::path& dir, const std::string& version) {
  write_file(dir / ("VKT-N_firmware_" + version + ".bin"));
  write_file(dir / "NINA_W102-2.0.0.rc.bin");
  write_file(dir / "dataflashfirm.json", "[1]");
  write_file(dir / "dataflashsoft.json", "[2]");
  write_file(dir / "passthroughESP32-115200.bin");
}

// Each entry lists one SAMD image named after its version. extra is merged last, so its keys
// replace or add fields.
Json entry(const std::string& v, Json extra = Json::object()) {
  Json e = {{"version", v}, {"files", Json::array({"VKT-N_firmware_" + v + ".bin"})}};
  e.update(extra);
  return e;
}

// A server in memory: indexes as set by the test, downloads that write the listed files (or
// fail), and what the gate looked like during each fetch.
struct FakeSource : FirmwareSource {
  // These flags choose which channels the fake reports as configured. The picker uses the first
  // configured one of release, then catalog, then legacy.
  bool release = true, beta = true, catalog = true;
  std::optional<Json> release_index, zip_catalog;
  std::vector<Json> builds;
  bool downloads_fail = false;
  // When the gate is set, each fetch records whether it was open at that moment.
  Gate* gate = nullptr;

  // mutable lets the const seen() take the lock. Calls arrive from worker threads while the test
  // reads them.
  mutable std::mutex m;
  std::vector<std::string> calls;
  std::vector<bool> gate_open_during_fetch;

  void call(const std::string& c) {
    std::lock_guard lk(m);
    calls.push_back(c);
    // The gate state is read inside the same lock, so each entry pairs with its call.
    if (gate) gate_open_during_fetch.push_back(gate->is_set());
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(m);
    return calls;
  }

  bool release_channel() const override { return release; }
  bool beta_channel() const override { return beta; }
  bool catalog_channel() const override { return catalog; }
  std::optional<Json> fetch_release_index(std::chrono::milliseconds t) override {
    call("release-index " + std::to_string(t.count()));
    return release_index;
  }
  std::vector<Json> fetch_beta_index(std::chrono::milliseconds t) override {
    call("beta-index " + std::to_string(t.count()));
    return builds;
  }
  std::optional<Json> fetch_catalog() override {
    call("catalog");
    return zip_catalog;
  }
  std::optional<fs::path> write_set(const fs::path& dest, const Json& files) {
    if (downloads_fail) return std::nullopt;
    // Removing dest first makes a repeated download start from an empty folder. A failed download
    // returns before touching anything.
    fs::remove_all(dest);
    for (const auto& f : files) write_file(dest / f.get<std::string>());
    return dest;
  }
  std::optional<fs::path> ensure_release_version(const std::string& v, const Json& e,
                                                 const fs::path& root, const LogFn&) override {
    call("release " + v);
    // Release and zip downloads go to root/<version>. A test build goes to the dest the picker
    // chooses.
    return write_set(root / v, e.value("files", Json::array()));
  }
  std::optional<fs::path> ensure_version(const std::string& v, const Json& e, const fs::path& root,
                                         const LogFn&) override {
    call("zip " + v);
    return write_set(root / v, e.value("files", Json::array()));
  }
  std::optional<fs::path> download_beta_set(const std::string& name, const Json& build,
                                            const fs::path& dest, const LogFn&) override {
    call("beta " + name);
    return write_set(dest, build.value("files", Json::array()));
  }
  void download_last_firmware(const fs::path&, const LogFn&) override { call("legacy"); }
};

class PickerTest : public ::testing::Test {
 protected:
  // Pointing the fake at the fixture's gate lets its fetches record the gate state.
  void SetUp() override { src.gate = &gate; }
  // Every spawned thread must be joined before the fixture's members are destroyed. A joinable
  // std::thread that is destroyed ends the program.
  void TearDown() override { join(); }

  // Each call replaces the previous picker. With no source, the picker works only from the folder
  // and the selection.
  FirmwarePicker& picker(FirmwareSource* source = nullptr) {
    PickerDeps d;
    d.selection = &selection;
    d.source = source;
    // updating is read on each call, so a test can flip it between calls.
    d.is_updating = [this] { return updating.load(); };
    d.log = [this](const std::string& l) {
      std::lock_guard lk(m);
      logs.push_back(l);
    };
    d.emit = [this](Event ev, const JsonArgs& a) {
      std::lock_guard lk(m);
      events.push_back(Json{event_name(ev), a});
    };
    d.console = [this](const std::string& l) {
      std::lock_guard lk(m);
      console.push_back(l);
    };
    d.firmwares_ready = &gate;
    d.choose_folder = [this]() -> std::optional<fs::path> {
      ++chooser_calls;
      // The chooser counts each call, then throws when chooser_error is set, so tests can tell a
      // chooser that was never asked from one that failed.
      if (chooser_error) throw std::runtime_error(*chooser_error);
      return chosen;
    };
    d.window_exists = [this] { return window; };
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lk(m);
      // The work starts at once on its own thread. Only the handle is stored, so join() can wait
      // for it.
      workers.emplace_back(std::move(work));
    };
    picker_.emplace(std::move(d));
    return *picker_;
  }
  void join() {
    // Workers may spawn further work, so handles are swapped out under the lock and joined outside
    // it until none are left. Joining while holding m would deadlock with workers that log.
    for (;;) {
      std::vector<std::thread> ws;
      {
        std::lock_guard lk(m);
        ws.swap(workers);
      }
      if (ws.empty()) return;
      for (auto& w : ws) w.join();
    }
  }
  std::vector<std::string> releases_labels(FirmwarePicker& p) {
    std::vector<std::string> out;
    const Json options = p.firmware_options(false);
    for (const auto& r : options["releases"]) out.push_back(r["label"].get<std::string>());
    return out;
  }

  TempDir root;
  // The root is given as a lambda, so the selection always sees the fixture's temporary folder.
  // The resolver is fixed to Linux so the passthrough rules match the flat tests.
  FirmwareSelection selection{
      {[this] { return root.path(); }, std::nullopt, Os::Linux, [](const std::string&) {}}};
  // The gate starts open. Tests check that a download closes it and reopens it afterwards.
  Gate gate{true};
  FakeSource src;
  std::atomic<bool> updating{false};
  bool window = true;
  std::optional<std::string> chooser_error;
  std::optional<fs::path> chosen;
  std::atomic<int> chooser_calls{0};
  std::mutex m;
  std::vector<std::string> logs, console;
  std::vector<Json> events;
  std::vector<std::thread> workers;
  std::optional<FirmwarePicker> picker_;
};

TEST_F(PickerTest, ReleaseLabelsFollowTheCatalogAndTheFolder) {
  struct Case {
    const char* what;
    std::optional<Json> catalog;
    std::vector<std::string> local_samd;  // flat layout
    std::vector<std::string> labels;
  };
  const Json two = {entry("2.0.0"), entry("1.5.41")};
  // With a catalog, labels follow its versions and ignore local ones (1.5.30). Without one, local
  // images are listed, but 1.5.40 is left out, as the case's name says. With nothing at all, a
  // single "Latest release" entry remains. A root tag replaces "(latest release)" on the latest
  // entry, and an empty tag leaves the bare version. An entry's own tag applies to that entry, and
  // on the latest entry it wins over the root tag.
  const std::vector<Case> cases = {
      {"catalog above a local 1.5.30",
       Json{{"latest", "2.0.0"}, {"versions", two}},
       {"1.5.30"},
       {"2.0.0 (latest release)", "1.5.41"}},
      {"no server, 1.5.40 under the floor",
       std::nullopt,
       {"1.5.41", "1.5.40"},
       {"1.5.41 (latest release)"}},
      {"nothing at all", std::nullopt, {}, {"Latest release"}},
      {"root tag",
       Json{{"latest", "2.0.0"}, {"tag", "NEW!"}, {"versions", two}},
       {},
       {"2.0.0 NEW!", "1.5.41"}},
      {"empty root tag",
       Json{{"latest", "2.0.0"}, {"tag", ""}, {"versions", two}},
       {},
       {"2.0.0", "1.5.41"}},
      {"entry tag, not latest",
       Json{{"latest", "2.0.0"},
            {"tag", "NEW!"},
            {"versions", {entry("2.0.0"), entry("1.5.41", {{"tag", "(beta)"}})}}},
       {},
       {"2.0.0 NEW!", "1.5.41 (beta)"}},
      {"entry tag of the latest wins over the root's",
       Json{{"latest", "2.0.0"},
            {"tag", "NEW!"},
            {"versions", {entry("2.0.0", {{"tag", ""}}), entry("1.5.41")}}},
       {},
       {"2.0.0", "1.5.41"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is rebuilt and a new picker is made for each case, so no local image carries
    // over.
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    for (const auto& v : c.local_samd) write_file(root / ("VKT-N_firmware_" + v + ".bin"));
    selection.set_catalog(c.catalog);
    EXPECT_EQ(releases_labels(picker()), c.labels);
  }
}

TEST_F(PickerTest, OptionsCarryVersionsSubtitlesBuildsAndTheCurrentChoice) {
  selection.set_catalog(
      Json{{"latest", "2.0.0"},
           {"versions",
            {entry("2.0.0", {{"subtitle", "Fresh"}, {"notice", "Read me"}}), entry("1.5.41")}}});
  selection.set_beta_builds({{{"name", "b1"}, {"label", "Build one"}, {"tag", "rc"}},
                             {{"name", "b2"}, {"label", "b2"}, {"subtitle", "second"}}});
  auto& p = picker();
  // The latest entry's version is null, so choosing it keeps following the newest release. Its
  // subtitle comes from the catalog entry, and entries without one get "". Without test builds,
  // dev is an empty array.
  EXPECT_EQ(
      p.firmware_options(false),
      (Json{{"releases",
             {{{"version", nullptr},
               {"label", "2.0.0 (latest release)"},
               {"isLatest", true},
               {"subtitle", "Fresh"}},
              {{"version", "1.5.41"}, {"label", "1.5.41"}, {"isLatest", false}, {"subtitle", ""}}}},
            {"dev", Json::array()},
            {"current", {{"kind", "release"}, {"version", nullptr}}},
            {"updating", false}}));
  // The notice comes from the entry the current choice points at, here the latest release.
  EXPECT_EQ(p.firmware_notice(), "Read me");

  selection.set_choice(SelectionChoice::test_build("Build one", root / "_beta" / "b1"));
  updating = true;
  const Json o = p.firmware_options(true);
  // Test builds are listed only when the argument is true. Missing subtitle and tag fields are
  // filled with "". The current choice names the build by its label, and the button reads "Dev "
  // followed by that label.
  EXPECT_EQ(o["dev"],
            (Json{{{"name", "b1"}, {"label", "Build one"}, {"subtitle", ""}, {"tag", "rc"}},
                  {{"name", "b2"}, {"label", "b2"}, {"subtitle", "second"}, {"tag", ""}}}));
  EXPECT_EQ(o["current"], (Json{{"kind", "dev"}, {"betaName", "Build one"}}));
  EXPECT_EQ(o["updating"], true);
  EXPECT_EQ(p.firmware_button_label(), "Dev Build one");

  selection.set_choice(SelectionChoice::debug_folder(root.path()));
  // A debug folder has no catalog entry, so there is no notice, and the button reads "Debug
  // firmware".
  EXPECT_EQ(p.firmware_options(false)["current"], (Json{{"kind", "debug"}}));
  EXPECT_EQ(p.firmware_notice(), "");
  EXPECT_EQ(p.firmware_button_label(), "Debug firmware");
}

TEST_F(PickerTest, FirstOptionsCallRereadsTheReleaseIndexAndEmptyBuildListsAreRetried) {
  src.release_index = Json{{"latest", "2.0.0"}, {"versions", {entry("2.0.0")}}};
  auto& p = picker(&src);
  // The first options call with a source reads the release index with a 3000 ms timeout.
  EXPECT_EQ(releases_labels(p), std::vector<std::string>{"2.0.0 (latest release)"});
  p.firmware_options(true);
  p.firmware_options(true);
  // An empty build list is not kept, so each call with true asks the beta index again.
  EXPECT_THAT(src.seen(), ElementsAre("release-index 3000", "beta-index 3000", "beta-index 3000"));
  EXPECT_THAT(console, ElementsAre("[BOOT] release catalog: latest=2.0.0 (1 version(s))"));

  src.builds = {{{"name", "b1"}, {"label", "One"}}, {{"name", "b2"}, {"label", "Two"}}};
  EXPECT_EQ(p.firmware_options(true)["dev"].size(), 2u);
  p.firmware_options(true);
  // After the third beta read returns two builds, the list is held. The count stays at 4: one
  // release read and three beta reads.
  EXPECT_EQ(src.seen().size(), 4u);  // the list is held now: not read again
  EXPECT_EQ(console.back(), "[BOOT] 2 test build(s): One, Two");
}

TEST_F(PickerTest, FailedPrefetchClearsAnEarlierCatalogAndSimulationReadsNothing) {
  selection.set_catalog(Json{{"latest", "2.0.0"}, {"versions", {entry("2.0.0")}}});
  auto& p = picker(&src);
  // prefetch reads the beta index and then the release index. The release read returns nothing,
  // and that replaces the catalog set earlier instead of keeping it.
  p.prefetch_at_start();
  EXPECT_EQ(selection.catalog(), std::nullopt);
  EXPECT_THAT(src.seen(), ElementsAre("beta-index 3000", "release-index 3000"));

  PickerDeps d;
  d.selection = &selection;
  d.source = &src;
  d.sim = true;
  // A picker in simulation mode asks the source nothing, in prefetch and in options alike.
  FirmwarePicker sim(d);
  sim.prefetch_at_start();
  sim.firmware_options(true);
  EXPECT_EQ(src.seen().size(), 2u);
}

TEST_F(PickerTest, EmptyFolderOffersTheDefaultEntryAndLockBlocksChanges) {
  auto& fw = picker();
  const Json options = fw.firmware_options(false);
  EXPECT_EQ(options["releases"], Json::array({{{"version", nullptr},
                                               {"label", "Latest release"},
                                               {"isLatest", true},
                                               {"subtitle", ""}}}));
  EXPECT_EQ(options["current"], (Json{{"kind", "release"}, {"version", nullptr}}));
  EXPECT_EQ(options["updating"], false);

  updating = true;
  // A refused change still returns true. It only logs the lock line and emits no event.
  EXPECT_TRUE(fw.select_firmware_version("1.5.41"));
  EXPECT_THAT(logs, ElementsAre(LOCK + "1.5.41"));
  EXPECT_TRUE(events.empty());
  updating = false;
  EXPECT_TRUE(fw.select_firmware_version("1.5.41"));
  join();
  EXPECT_THAT(logs, Contains("[INFO] Firmware target = 1.5.41"));
  // A release choice emits an empty label with the version, and the button label stays "".
  EXPECT_THAT(events, ElementsAre(Json{"firmware-mode", {"", "1.5.41"}}));
  EXPECT_EQ(fw.firmware_options(false)["current"]["version"], "1.5.41");
  EXPECT_EQ(fw.firmware_button_label(), "");
}

// All four kinds of change are refused with their own label while updating is set. Nothing is
// fetched, the chooser is never asked, and the mode stays Default.
TEST_F(PickerTest, EveryChangeIsRefusedWhileAnUpdateRuns) {
  selection.set_beta_builds({{{"name", "b1"}, {"label", "Build one"}}});
  auto& p = picker(&src);
  updating = true;
  EXPECT_TRUE(p.select_firmware_version("1.5.41"));
  EXPECT_TRUE(p.select_firmware_version(std::nullopt));
  EXPECT_TRUE(p.select_firmware_beta("b1"));
  EXPECT_TRUE(p.select_firmware_debug_folder());
  join();
  EXPECT_THAT(logs, ElementsAre(LOCK + "1.5.41", LOCK + "Latest release", LOCK + "Dev Build one",
                                LOCK + "Debug folder"));
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(src.seen(), IsEmpty());
  EXPECT_EQ(chooser_calls, 0);
  EXPECT_EQ(selection.mode(), SelectionMode::Default);
}

TEST_F(PickerTest, ChosenVersionIsFetchedWhileTheGateIsDownAndALocalOneIsNot) {
  write_full_set(root / "2.0.0", "2.0.0");
  selection.set_catalog(Json{{"latest", "2.0.0"}, {"versions", {entry("2.0.0"), entry("1.5.41")}}});
  auto& p = picker(&src);
  EXPECT_TRUE(p.select_firmware_version("1.5.41"));
  join();
  // 1.5.41 is not on disk, so it is fetched over the release channel with the gate closed. The
  // gate is open again afterwards.
  EXPECT_THAT(src.seen(), ElementsAre("release 1.5.41"));
  EXPECT_THAT(src.gate_open_during_fetch, ElementsAre(false));
  EXPECT_TRUE(gate.is_set());
  EXPECT_THAT(logs,
              ElementsAre("[INFO] Firmware target = 1.5.41", "[INFO] ✅ Ready to flash v1.5.41"));
  EXPECT_THAT(events, ElementsAre(Json{"firmware-mode", {"", "1.5.41"}}));
  EXPECT_THAT(console, ElementsAre("[MENU] firmware override = 1.5.41"));
  // After the fetch, the current SAMD path points into the new 1.5.41 set.
  EXPECT_EQ(fs::path(selection.current_firmware_path()).filename(), "VKT-N_firmware_1.5.41.bin");

  p.select_firmware_version("1.5.41");  // local now
  join();
  p.select_firmware_version(std::nullopt);
  // Neither the now-local 1.5.41 nor the latest (2.0.0, already on disk) causes another fetch, so
  // there is still one call.
  EXPECT_EQ(src.seen().size(), 1u);
  EXPECT_THAT(logs, Contains("[INFO] Firmware target = 2.0.0 (latest release)"));
  EXPECT_EQ(logs.back(), "[INFO] ✅ Ready to flash v2.0.0");
  EXPECT_EQ(events.back(), (Json{"firmware-mode", {"", "2.0.0"}}));
}

// When the download fails, the target stays 1.5.41, but the files resolve from the 2.0.0 default
// set, because no 1.5.41 set exists.
TEST_F(PickerTest, FailedFetchKeepsTheRecordedChoiceOverTheDefaultSet) {
  write_full_set(root / "2.0.0", "2.0.0");
  selection.set_catalog(Json{{"latest", "2.0.0"}, {"versions", {entry("2.0.0"), entry("1.5.41")}}});
  src.downloads_fail = true;
  auto& p = picker(&src);
  p.select_firmware_version("1.5.41");
  join();
  EXPECT_EQ(logs.back(), "[WARN] v1.5.41 unavailable — keeping current firmware");
  EXPECT_TRUE(gate.is_set());
  EXPECT_EQ(p.firmware_options(false)["current"]["version"], "1.5.41");
  EXPECT_EQ(p.current_target_version(), "1.5.41");
  EXPECT_EQ(fs::path(selection.current_firmware_path()).filename(), "VKT-N_firmware_2.0.0.bin");
}

TEST_F(PickerTest, TestBuildWithOnlyItsSamdImageTakesTheRestFromTheDefaultSet) {
  write_full_set(root / "2.0.0", "2.0.0");
  selection.set_catalog(Json{{"latest", "2.0.0"}, {"versions", {entry("2.0.0")}}});
  selection.set_beta_builds({{{"name", "b7"},
                              {"label", "Seven"},
                              {"files", {"VKT-N_firmware_2.1.0.bin"}},
                              {"notice", "Careful"}}});
  auto& p = picker(&src);
  p.select_firmware_beta("b7");
  join();
  // Test builds are downloaded under root/_beta/<name>, with the gate closed during the download.
  const fs::path folder = root / "_beta" / "b7";
  EXPECT_THAT(logs, ElementsAre("[INFO] Downloading test build 'Seven'..",
                                "[INFO] ✅ Ready to flash Dev Seven",
                                "[TEST] Test build 'Seven' folder = " + folder.string(),
                                "[TEST] ✅ Flashing test firmware (STEP-3): "
                                "VKT-N_firmware_2.1.0.bin"));
  EXPECT_THAT(src.gate_open_during_fetch, ElementsAre(false));
  EXPECT_TRUE(gate.is_set());
  // The event carries "Dev " plus the label, and the version read from the build's image name,
  // 2.1.0.
  EXPECT_THAT(events, ElementsAre(Json{"firmware-mode", {"Dev Seven", "2.1.0"}}));
  const FirmwareSet fw = selection.firmware_paths();
  EXPECT_EQ(fw.bossac, (folder / "VKT-N_firmware_2.1.0.bin").string());
  // The build supplies only its SAMD image. The other slots come from the default 2.0.0 set.
  EXPECT_EQ(fw.nrffirm, (root / "2.0.0" / "dataflashfirm.json").string());
  EXPECT_EQ(p.firmware_notice(), "Careful");
  EXPECT_EQ(p.firmware_options(false)["current"], (Json{{"kind", "dev"}, {"betaName", "Seven"}}));

  // An unknown name does nothing; a failed download keeps the mode.
  p.select_firmware_beta("nope");
  src.downloads_fail = true;
  selection.set_beta_builds({{{"name", "b8"}, {"label", "Eight"}, {"files", {"x.bin"}}}});
  p.select_firmware_beta("b8");
  join();
  EXPECT_EQ(logs.back(), "❌ Test build 'Eight' unavailable — keeping current firmware");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(p.firmware_button_label(), "Dev Seven");
}

TEST_F(PickerTest, DebugFolderLinesTellWhichFilesComeFromWhere) {
  TempDir dbg;
  write_file(dbg / "app.bin");
  write_file(dbg / "dataflashfirm.json", "[1]");
  auto& p = picker(&src);

  // The chosen folder has no SAMD image and the root has no set yet, so the default is shown as ∅.
  // Each other file the folder supplies is listed.
  chosen = dbg.path();  // no default set on disk either
  p.select_firmware_debug_folder();
  join();
  EXPECT_THAT(logs,
              ElementsAre("[DEBUG] Firmware debug folder = " + dbg.path().string(),
                          "[DEBUG] ⚠️ No VKT-N_firmware_X.Y.Z.bin in that folder → will "
                          "flash the DEFAULT: ∅  (rename your build to that pattern)",
                          "[DEBUG] Also taken from folder: dataflashfirm.json"));
  EXPECT_THAT(events, ElementsAre(Json{"firmware-mode", {"Debug firmware"}}));

  logs.clear();
  write_full_set(root / "2.0.0", "2.0.0");
  p.select_firmware_debug_folder();
  join();
  // Once a default set exists, the warning names its SAMD image instead of ∅.
  EXPECT_EQ(logs[1],
            "[DEBUG] ⚠️ No VKT-N_firmware_X.Y.Z.bin in that folder → will flash the "
            "DEFAULT: VKT-N_firmware_2.0.0.bin  (rename your build to that pattern)");

  logs.clear();
  write_file(dbg / "VKT-N_firmware_9.9.9.bin");
  p.select_firmware_debug_folder();
  join();
  // With its own SAMD image, the folder's image is flashed, and the target version is read from
  // that file name.
  EXPECT_EQ(logs[1], "[DEBUG] ✅ Flashing YOUR firmware (STEP-3): VKT-N_firmware_9.9.9.bin");
  EXPECT_EQ(p.current_target_version(), "9.9.9");
}

TEST_F(PickerTest, ChooserCancelledFailingOrWithoutWindow) {
  auto& p = picker(&src);
  // A cancelled chooser logs nothing, but it was still asked.
  chosen = std::nullopt;
  p.select_firmware_debug_folder();
  join();
  EXPECT_THAT(logs, IsEmpty());
  EXPECT_EQ(chooser_calls, 1);

  chooser_error = "no display";
  p.select_firmware_debug_folder();
  join();
  // A chooser that throws is reported with its message.
  EXPECT_THAT(logs, ElementsAre("[WARN] Firmware folder picker failed: no display"));

  window = false;
  p.select_firmware_debug_folder();
  join();
  // Without a window, the chooser is not asked at all, so the count stays 2. No case emits an
  // event or leaves Default mode.
  EXPECT_EQ(chooser_calls, 2);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(selection.mode(), SelectionMode::Default);
}

TEST_F(PickerTest, BootRefreshUsesTheFirstConfiguredChannelOnly) {
  struct Case {
    const char* what;
    bool release, catalog;
    std::optional<Json> release_index, zip_catalog;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
  };
  // no_latest has an empty latest field and only a non-numeric entry, so it names no usable latest
  // version.
  const Json good = {{"latest", "2.0.0"}, {"versions", {entry("2.0.0")}}};
  const Json no_latest = {{"latest", ""}, {"versions", {entry("beta")}}};
  // Refresh reads with a 0 ms timeout, unlike the 3000 ms of the options calls. Only the first
  // configured channel is read: in the first case the zip catalog is good but never asked. A
  // reachable index with a valid latest downloads that version over the same channel. With release
  // and catalog both off, only the legacy download runs.
  const std::vector<Case> cases = {
      {"release unreachable",
       true,
       true,
       std::nullopt,
       good,
       {"release-index 0"},
       {"[WARN] Release index unreachable — using local firmware sets"}},
      {"release latest fetched",
       true,
       true,
       good,
       std::nullopt,
       {"release-index 0", "release 2.0.0"},
       {}},
      {"release without latest",
       true,
       true,
       no_latest,
       std::nullopt,
       {"release-index 0"},
       {"[WARN] Release index has no valid 'latest' entry"}},
      {"legacy", false, false, std::nullopt, std::nullopt, {"legacy"}, {}},
      {"catalog unreachable",
       false,
       true,
       std::nullopt,
       std::nullopt,
       {"catalog"},
       {"[WARN] Firmware catalog unreachable — using local firmware sets"}},
      {"catalog latest fetched", false, true, std::nullopt, good, {"catalog", "zip 2.0.0"}, {}},
      {"catalog without latest",
       false,
       true,
       std::nullopt,
       no_latest,
       {"catalog"},
       {"[WARN] Firmware catalog has no valid 'latest' entry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSource s;
    s.release = c.release;
    s.catalog = c.catalog;
    s.release_index = c.release_index;
    s.zip_catalog = c.zip_catalog;
    // The stale catalog set before each refresh shows that the read result replaces it, even when
    // that result is nothing.
    selection.set_catalog(Json{{"latest", "old"}});
    std::vector<std::string> lines;
    picker(&s).refresh_catalog_and_latest([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(s.seen(), c.calls);
    EXPECT_EQ(lines, c.logs);
    // The legacy case is skipped because that channel has no index to store.
    if (c.release || c.catalog) {
      EXPECT_EQ(selection.catalog(), c.release ? c.release_index : c.zip_catalog);
    }
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A chosen version needs the channel's index and no set: the zip catalog is read when it is
// the first configured channel, and nothing is asked of the legacy endpoint, which has none.
TEST_F(PickerTest, ReadingTheChannelIndexFetchesNoSet) {
  // With release off, the zip catalog is the first configured channel. Reading it stores the
  // catalog but downloads no set.
  const Json zip = {{"latest", "2.0.0"}, {"versions", {entry("2.0.0")}}};
  FakeSource s;
  s.release = false;
  s.zip_catalog = zip;
  std::vector<std::string> lines;
  const LogFn log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(picker(&s).read_channel_index(log), zip);
  EXPECT_EQ(s.seen(), std::vector<std::string>{"catalog"});
  EXPECT_EQ(selection.catalog(), zip);

  // An unreachable catalog logs the warning and clears the stored catalog.
  s.zip_catalog.reset();
  EXPECT_EQ(picker(&s).read_channel_index(log), std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[WARN] Firmware catalog unreachable — using local firmware sets"});
  EXPECT_EQ(selection.catalog(), std::nullopt);

  // With both indexed channels off, nothing is asked of the source and the result is empty.
  FakeSource legacy;
  legacy.release = legacy.catalog = false;
  EXPECT_EQ(picker(&legacy).read_channel_index(log), std::nullopt);
  EXPECT_TRUE(legacy.seen().empty());
}

}  // namespace
}  // namespace orvane
