// The firmware picker against the real local update server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "firmware/picker.h"
#include "server/local_server.h"
#include "session/server_firmware_source.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::LocalServer;
using test::TempDir;
using test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One release's file list as a JSON array. The {v} in the firmware name is replaced per version.
const std::string SET_FILES = R"(["VKT-N_firmware_{v}.bin", "NINA_W102-2.0.0.rc.bin",
  "dataflashfirm.json", "dataflashsoft.json", "passthroughESP32-115200.bin"])";

// Replaces the first {v}, the only one in the template. Without it, find returns npos and replace
// throws std::out_of_range.
std::string files_of(const std::string& v) {
  std::string s = SET_FILES;
  s.replace(s.find("{v}"), 3, v);
  return s;
}

// The server's source, noting whether the gate was open when each download began.
struct GateWatchingSource : ServerFirmwareSource {
  GateWatchingSource(ServerContext ctx, Gate& g) : ServerFirmwareSource(std::move(ctx)), gate(g) {}
  std::optional<fs::path> ensure_release_version(const std::string& v, const Json& e,
                                                 const fs::path& root, const LogFn& log) override {
    // Noted before delegating, so the recorded value is the gate's state when the download starts.
    note_gate();
    return ServerFirmwareSource::ensure_release_version(v, e, root, log);
  }
  std::optional<fs::path> download_beta_set(const std::string& n, const Json& b, const fs::path& d,
                                            const LogFn& log) override {
    note_gate();
    return ServerFirmwareSource::download_beta_set(n, b, d, log);
  }
  // Downloads may run on threads started by spawn, so the vector is guarded by its own mutex.
  void note_gate() {
    std::lock_guard lk(m);
    open_during_fetch.push_back(gate.is_set());
  }
  Gate& gate;
  std::mutex m;
  std::vector<bool> open_during_fetch;
};

class PickerServerTest : public ::testing::Test {
 protected:
  // The server holds two full release sets, and an index with 2.0.0 as latest and a subtitle only
  // for 2.0.0. The beta build's file is in place but there is no beta index yet.
  PickerServerTest() {
    // Two releases on the server, each a full set.
    for (const std::string v : {"2.0.0", "1.5.41"}) {
      server.put("release/" + v + "/VKT-N_firmware_" + v + ".bin", test::samd_image());
      server.put("release/" + v + "/passthroughESP32-115200.bin", test::samd_image());
      server.put("release/" + v + "/NINA_W102-2.0.0.rc.bin", "bin");
      for (const char* f : {"dataflashfirm.json", "dataflashsoft.json"})
        server.put("release/" + v + "/" + f, "[1,2]");
    }
    server.put("release/index.json", R"({"latest": "2.0.0", "versions": [
      {"version": "2.0.0", "files": )" + files_of("2.0.0") +
                                         R"(, "subtitle": "Current"},
      {"version": "1.5.41", "files": )" + files_of("1.5.41") +
                                         R"(}]})");
    server.put("beta/b1/VKT-N_firmware_2.1.0.bin", test::samd_image());
  }
  // Joins every worker still running, so no thread outlives the fixture members its work captured
  // through this.
  void TearDown() override { join(); }

  // Each call builds a new picker in picker_, replacing any earlier one. The returned reference
  // stays valid while the fixture lives.
  FirmwarePicker& picker() {
    PickerDeps d;
    d.selection = &selection;
    d.source = &source;
    d.is_updating = [] { return false; };
    d.log = logs.fn();
    // Events are stored as [name, args] under m, because they can arrive from worker threads.
    d.emit = [this](Event ev, const JsonArgs& a) {
      std::lock_guard lk(m);
      events.push_back(Json{event_name(ev), a});
    };
    d.console = console.fn();
    d.firmwares_ready = &gate;
    // The work is not run inline: it gets its own thread, kept until join. Tests must call join
    // before checking the results of a selection.
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lk(m);
      workers.emplace_back(std::move(work));
    };
    picker_.emplace(std::move(d));
    return *picker_;
  }
  // The workers are swapped out under the lock and joined after it is released. A worker that
  // emits takes m, and would block forever if join held it. Threads spawned during the join are
  // left for the next join or for TearDown.
  void join() {
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(m);
      ws.swap(workers);
    }
    for (auto& w : ws) w.join();
  }
  std::vector<std::string> labels(const Json& options) {
    std::vector<std::string> out;
    for (const auto& r : options["releases"]) out.push_back(r["label"].get<std::string>());
    return out;
  }

  // Members are built in declaration order: folders first, then the server on served, then the
  // gate and the source that uses the server. Reordering them would hand a constructor an unbuilt
  // object.
  TempDir served, root;
  LocalServer server{served.path()};
  test::Console logs, console;
  // The gate starts open.
  Gate gate{true};
  GateWatchingSource source{test::local_context(server, console.fn()), gate};
  // The firmware root is looked up through this, so it always points at the fixture's temp folder.
  FirmwareSelection selection{
      {[this] { return root.path(); }, std::nullopt, Os::Linux, [](const std::string&) {}}};
  std::mutex m;
  std::vector<Json> events;
  std::vector<std::thread> workers;
  std::optional<FirmwarePicker> picker_;
};

TEST_F(PickerServerTest, BootFetchesTheLatestThenAChosenOlderVersionIsFetchedWithTheGateDown) {
  auto& p = picker();
  // This refresh runs on the calling thread, so the latest set is on disk when it returns.
  p.refresh_catalog_and_latest(logs.fn());
  EXPECT_TRUE(fs::exists(root / "2.0.0" / "VKT-N_firmware_2.0.0.bin"));
  EXPECT_EQ(labels(p.firmware_options(false)),
            (std::vector<std::string>{"2.0.0 (latest release)", "1.5.41"}));
  EXPECT_EQ(p.firmware_options(false)["releases"][0]["subtitle"], "Current");

  // The choice runs on a spawned worker; join waits for its download to finish.
  p.select_firmware_version("1.5.41");
  join();
  // The boot holds the gate during its own refresh; the choice lowers it itself.
  EXPECT_THAT(source.open_during_fetch, ElementsAre(true, false));
  EXPECT_TRUE(gate.is_set());
  EXPECT_EQ(logs.lines().back(), "[INFO] ✅ Ready to flash v1.5.41");
  EXPECT_EQ(fs::path(selection.current_firmware_path()),
            root / "1.5.41" / "VKT-N_firmware_1.5.41.bin");
}

// The 1.5.41 files are removed from the server after the catalog lists them, so the download
// fails. The choice stays recorded as 1.5.41, while the active path remains the 2.0.0 set written
// at boot.
TEST_F(PickerServerTest, FailedFetchKeepsTheRecordedChoiceWhileTheDefaultSetIsWritten) {
  auto& p = picker();
  p.refresh_catalog_and_latest(logs.fn());
  fs::remove_all(served / "release" / "1.5.41");
  p.select_firmware_version("1.5.41");
  join();
  const auto lines = logs.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[WARN] Firmware 1.5.41: VKT-N_firmware_1.5.41.bin — ")));
  EXPECT_EQ(lines.back(), "[WARN] v1.5.41 unavailable — keeping current firmware");
  EXPECT_TRUE(gate.is_set());
  EXPECT_EQ(p.firmware_options(false)["current"],
            (Json{{"kind", "release"}, {"version", "1.5.41"}}));
  EXPECT_EQ(fs::path(selection.current_firmware_path()),
            root / "2.0.0" / "VKT-N_firmware_2.0.0.bin");
}

// The index is only put on the server after the first request, so the next call can list the
// build. wait_records then waits until two requests for the beta index are on record.
TEST_F(PickerServerTest, TestBuildsAreListedOnceTheIndexAppearsAndAnSamdOnlyBuildIsMerged) {
  auto& p = picker();
  p.refresh_catalog_and_latest(logs.fn());
  // No beta index yet: every call that wants the builds asks again.
  EXPECT_TRUE(p.firmware_options(true)["dev"].empty());
  server.put("beta/index.json", R"({"tag": "beta", "builds": [
    {"name": "b1", "label": "Beta One", "files": ["VKT-N_firmware_2.1.0.bin"]}]})");
  EXPECT_EQ(p.firmware_options(true)["dev"],
            (Json{{{"name", "b1"}, {"label", "Beta One"}, {"subtitle", ""}, {"tag", "beta"}}}));
  p.firmware_options(true);
  EXPECT_EQ(server.wait_records("/beta/index.json", 2).size(), 2u);

  // Only the lines logged after this point are compared.
  const std::size_t before = logs.lines().size();
  p.select_firmware_beta("b1");
  join();
  const fs::path folder = root / "_beta" / "b1";
  const auto all = logs.lines();
  EXPECT_THAT(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
      ElementsAre("[INFO] Downloading test build 'Beta One'..",
                  "[INFO] Test build 'b1' ready (1 file(s))",
                  "[INFO] ✅ Ready to flash Dev Beta One",
                  "[TEST] Test build 'Beta One' folder = " + folder.string(),
                  "[TEST] ✅ Flashing test firmware (STEP-3): VKT-N_firmware_2.1.0.bin"));
  // The build holds only the SAMD file. The other tool's file is taken from the 2.0.0 release set.
  const FirmwareSet fw = selection.firmware_paths();
  EXPECT_EQ(fw.bossac, (folder / "VKT-N_firmware_2.1.0.bin").string());
  EXPECT_EQ(fw.espflash, (root / "2.0.0" / "NINA_W102-2.0.0.rc.bin").string());
  // A single event carries the build label and the version parsed from its file name.
  EXPECT_THAT(events, ElementsAre(Json{"firmware-mode", {"Dev Beta One", "2.1.0"}}));
  EXPECT_THAT(source.open_during_fetch, ElementsAre(true, false));
  EXPECT_TRUE(gate.is_set());
}

// The build folder b2 already holds an older file, and the index is a bare array rather than an
// object with builds. The options call loads that index, so b2 is known when it is selected. Both
// files fail, so the choice, the events and the old folder must all stay unchanged.
TEST_F(PickerServerTest, TestBuildWhoseFilesAllFailLeavesModeAndFormerFolderAlone) {
  write_file(root / "_beta" / "b2" / "VKT-N_firmware_1.9.0.bin", "old");
  server.put("beta/index.json",
             R"([{"name": "b2", "label": "Two", "files": ["missing-a.bin", "missing-b.bin"]}])");
  auto& p = picker();
  selection.set_choice(SelectionChoice::release("2.0.0"));
  p.firmware_options(true);
  p.select_firmware_beta("b2");
  join();
  const auto lines = logs.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[WARN] Test build 'b2': missing-a.bin — ")));
  EXPECT_EQ(lines.back(), "❌ Test build 'Two' unavailable — keeping current firmware");
  EXPECT_EQ(selection.choice(), SelectionChoice::release("2.0.0"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fs::exists(root / "_beta" / "b2" / "VKT-N_firmware_1.9.0.bin"));
  EXPECT_TRUE(gate.is_set());
}

// Every file under `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Keyed by path relative to dir and kept sorted, so two calls compare equal whatever order the
  // folder is walked in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped: only regular files and their bytes are compared.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()};
  }
  return out;
}

// Names from the server that would reach the disk, through each channel's whole path (index,
// picker, download): the firmware folder stays exactly as it was, each refusal names the value
// escaped, and no line carries a raw control character.
TEST(HostileServerNames, NeverTouchTheFirmwareFolder) {
  // A fresh server and firmware folder are shared by every case. The zip on the server must never
  // be fetched; only index files may be requested.
  TempDir served, root;
  LocalServer server{served.path()};
  server.put("zips/a.zip", "not fetched");
  // The folder is seeded with a release set and its manifest, a beta build, a loose firmware file
  // and a README. The index names below try to collide with each of them.
  write_file(root / "2.0.0" / "VKT-N_firmware_2.0.0.bin", test::samd_image());
  write_file(root / "2.0.0" / "manifest.json",
             R"({"version":"2.0.0","files":{"samd":"VKT-N_firmware_2.0.0.bin"}})");
  write_file(root / "_beta" / "b1" / "VKT-N_firmware_2.1.0.bin", test::samd_image());
  write_file(root / "VKT-N_firmware_1.5.41.bin", test::samd_image());
  write_file(root / "README.md", "readme");
  const auto before = tree(root.path());

  enum Channel { Release, Zip, Beta };
  // The hostile name is used as both the latest version and the one listed version.
  const auto release = [](const std::string& name) {
    return R"({"latest":")" + name + R"(","versions":[{"version":")" + name +
           R"(","files":["VKT-N_firmware_9.9.9.bin"]}]})";
  };
  // The same name, but the version points at a zip through the {{origin}} placeholder.
  const auto zip = [](const std::string& name) {
    return R"({"latest":")" + name + R"(","versions":[{"version":")" + name +
           R"(","url":"{{origin}}/zips/a.zip"}]})";
  };
  const struct {
    Channel channel;
    std::string index;
    // The expected text may appear in the log or on the console.
    std::string told;  // in a log or console line
  } cases[] = {
      {Release, release(R"(\u0000x)"), R"(version "\u0000x" refused: control character)"},
      {Release, release(R"(2.0.0\u0000)"), R"(version "2.0.0\u0000" refused: control character)"},
      {Release, release(R"(\u0000)"), R"(version "\u0000" refused)"},
      {Release, release("_beta"), R"(version "_beta" refused: reserved name)"},
      {Release, release(".."), R"(version ".." refused)"},
      {Release, release("2.0.0.tmp"), R"(version "2.0.0.tmp" refused: reserved name)"},
      {Release, release(std::string(200, 'v')), "refused: longer than 80 bytes"},
      {Release, release("VKT-N_firmware_1.5.41.bin"),
       R"([WARN] Firmware "VKT-N_firmware_1.5.41.bin" refused: the firmware folder holds a file)"},
      {Release, release("README.md"),
       R"([WARN] Firmware "README.md" refused: the firmware folder holds a file of that name)"},
      {Release,
       R"({"versions":[{"version":"2.0.0","files":["VKT-N_firmware_2.0.0.bin\u0000.txt"]}]})",
       R"(file "VKT-N_firmware_2.0.0.bin\u0000.txt" of version 2.0.0 refused)"},
      {Zip, zip(R"(\u0000x)"), R"(version "\u0000x" refused: control character)"},
      {Zip, zip("README.md"), R"([WARN] Firmware "README.md" refused: the firmware folder holds)"},
      {Beta, R"([{"name":"b1\u0000","label":"x","files":["VKT-N_firmware_2.1.0.bin"]}])",
       R"(build "b1\u0000" refused: control character)"},
      {Beta, R"([{"name":"b1","label":"B\u0000\u001bone","files":["a\u0000.bin"]}])",
       "\u274c Test build 'Bone' unavailable"},
  };
  // Each case gets its own console, context, source, selection and picker, so nothing carries over
  // apart from the server and the firmware folder.
  for (const auto& c : cases) {
    test::Console logs, console;
    ServerContext ctx = test::local_context(server, console.fn());
    // With the release base cleared, this channel reads its index from catalog/index.json.
    if (c.channel == Zip) ctx.settings.release_base = "";
    server.put(c.channel == Release ? "release/index.json"
               : c.channel == Zip   ? "catalog/index.json"
                                    : "beta/index.json",
               c.index);
    ServerFirmwareSource source(ctx);
    FirmwareSelection selection(
        {[&root] { return root.path(); }, std::nullopt, Os::Linux, [](const std::string&) {}});
    PickerDeps d;
    d.selection = &selection;
    d.source = &source;
    d.is_updating = [] { return false; };
    d.log = logs.fn();
    d.console = console.fn();
    // Work runs inline, so every download attempt has finished before the checks below.
    d.spawn = [](std::function<void()> work) { work(); };
    FirmwarePicker picker(d);
    // Clearing the records limits the final check to the requests made by this case.
    server.clear_records();
    if (c.channel == Beta) {
      picker.firmware_options(true);
      picker.select_firmware_beta("b1");
    } else {
      picker.refresh_catalog_and_latest(logs.fn());
    }

    // The folder must match byte for byte and name for name.
    EXPECT_EQ(tree(root.path()), before) << c.index;
    EXPECT_THAT(logs.text() + console.text(), HasSubstr(c.told)) << c.index;
    for (const auto& line : logs.lines()) {
      // The bytes of UTF-8 text such as the ❌ sign are all 0x80 or above, so they pass. Only C0
      // control bytes and DEL fail.
      for (const unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << line;
    }
    for (const auto& line : console.lines()) {
      for (const unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << line;
    }
    // Nothing but indexes was asked for.
    for (const auto& r : server.records())
      EXPECT_THAT(r["path"].get<std::string>(), ::testing::EndsWith("/index.json")) << c.index;
  }
}

}  // namespace
}  // namespace orvane
