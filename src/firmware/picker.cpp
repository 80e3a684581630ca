/*
 * FirmwarePicker answers the page's firmware commands by reading and changing a shared
 * FirmwareSelection, and reads indexes and fetches firmware sets through an optional
 * FirmwareSource. A selection is first checked against the update lock. It is then written to the
 * selection and announced as a firmware-mode event, and any download runs on a spawned worker so
 * the command returns at once. Each download is wrapped in a FetchGuard, whose counter keeps the
 * firmwares_ready gate lowered while at least one fetch runs. Workers capture `this`, so the
 * picker must outlive every worker it spawns.
 */
#include "firmware/picker.h"

#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/detached_thread.h"
#include "firmware/firmware.h"
#include "firmware/firmware_sets.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// A text field of a server object: "" when absent or not text.
std::string text_of(const Json& obj, const char* key) {
  // Arrays, null and numbers give "" rather than throwing, so a malformed server entry only leaves
  // a label empty.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  // A present field that is not text also gives "": {"tag": 3} gives "".
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string file_name_or_empty_set(const std::string& path) {
  // An empty path is a slot that no set fills, shown as "∅" so the log line still names something;
  // "/fw/1.2.3/app.bin" gives "app.bin".
  return path.empty() ? "∅" : fs::path(path).filename().string();
}

}  // namespace

// Pairs fetch_begin with fetch_end by scope, so the count drops again even when the fetch throws
// and the gate cannot stay lowered. Copying is deleted so that one fetch is never ended twice.
class FirmwarePicker::FetchGuard {
 public:
  explicit FetchGuard(FirmwarePicker& p) : p_(p) { p_.fetch_begin(); }
  ~FetchGuard() { p_.fetch_end(); }
  FetchGuard(const FetchGuard&) = delete;
  FetchGuard& operator=(const FetchGuard&) = delete;

 private:
  FirmwarePicker& p_;
};

// The selection is the one required dependency: every method dereferences it without a check. The
// source, the callbacks and the gate may each be absent.
FirmwarePicker::FirmwarePicker(PickerDeps deps) : d_(std::move(deps)) {
  if (d_.selection == nullptr) throw std::invalid_argument("FirmwarePicker: no selection");
}

void FirmwarePicker::log(const std::string& line) const {
  // Without a log callback, log lines are dropped; note() goes to the console instead.
  if (d_.log) d_.log(line);
}

void FirmwarePicker::note(const std::string& line) const {
  console_note(d_.console, line);
}

void FirmwarePicker::emit(const JsonArgs& args) const {
  // The arguments are the mode label and, for releases and test builds, the target version; the
  // event is dropped when no emit callback is set.
  if (d_.emit) d_.emit(Event::FirmwareMode, args);
}

void FirmwarePicker::spawn(std::function<void()> work) const {
  // An injected spawner decides where workers run; otherwise each one gets its own detached
  // thread.
  if (d_.spawn) {
    d_.spawn(std::move(work));
  } else {
    // Detached: a download never holds the page's command thread, nor the process when the
    // window closes; the firmware gate tells its end.
    start_detached(std::move(work));
  }
}

void FirmwarePicker::fetch_begin() {
  std::lock_guard lk(fetch_mutex_);
  // Only the first of overlapping fetches lowers the gate. Two fetches starting raise the count
  // from 0 to 1, which clears the gate, and then from 1 to 2, which leaves it alone.
  if (fetches_++ == 0 && d_.firmwares_ready) d_.firmwares_ready->clear();
}

void FirmwarePicker::fetch_end() {
  std::lock_guard lk(fetch_mutex_);
  // Only the last fetch to end raises the gate. With two running, the first end goes from 2 to 1
  // and the gate stays lowered; the second goes from 1 to 0 and sets it.
  if (--fetches_ == 0 && d_.firmwares_ready) d_.firmwares_ready->set();
}

// ---------------------------------------------------------------------------------------------
// Labels.

std::string FirmwarePicker::inline_tag(const std::string& version, bool is_latest) const {
  // One snapshot serves both the per-version lookup and the catalog-wide fallback.
  const auto snap = d_.selection->snapshot();
  std::string tag;
  const auto entry = FirmwareSelection::catalog_entry(*snap, version);
  // Tag priority: the version's own catalog entry, then, for the latest version, the catalog's
  // top-level tag, then the fixed "(latest release)". An entry whose "tag" is empty yields no tag
  // and does not fall through.
  if (entry && entry->contains("tag")) {
    tag = text_of(*entry, "tag");
  } else if (is_latest && snap->catalog && snap->catalog->is_object() &&
             snap->catalog->contains("tag")) {
    tag = text_of(*snap->catalog, "tag");
  } else {
    tag = is_latest ? "(latest release)" : "";
  }
  // The leading space lets callers append directly: "1.4.0" with no tags in the catalog becomes
  // "1.4.0 (latest release)".
  return tag.empty() ? "" : " " + tag;
}

std::string FirmwarePicker::firmware_menu_label(const std::optional<std::string>& version) const {
  const std::string latest = d_.selection->latest_default_version();
  // No version means following the latest. When no version is known from the catalog or the local
  // folder, the label is the generic "Latest release".
  if (!version) return latest.empty() ? "Latest release" : latest + inline_tag(latest, true);
  // An explicit version that equals the latest still gets the latest's fallback tag.
  return *version + inline_tag(*version, *version == latest);
}

std::string FirmwarePicker::firmware_button_label() const {
  const auto snap = d_.selection->snapshot();
  // Only the test-build and debug modes have a mode label; release modes give "".
  switch (snap->mode()) {
    case SelectionMode::TestBuild:
      return beta_item_title(snap->choice.beta_name.value_or(""));
    case SelectionMode::DebugFolder:
      return "Debug firmware";
    default:
      return "";
  }
}

// A chosen release gives its own version. A test build or a debug folder gives the version read
// from the file name of the merged set's SAMD image, which in a debug folder may be the default
// set's image. Otherwise it gives the latest default. Each case may give "".
std::string FirmwarePicker::current_target_version() const {
  const auto snap = d_.selection->snapshot();
  switch (snap->mode()) {
    case SelectionMode::ChosenRelease:
      return snap->choice.firmware_override.value_or("");
    case SelectionMode::TestBuild:
    case SelectionMode::DebugFolder:
      return version_from_filename(d_.selection->current_firmware_path(*snap), "");
    default:
      return d_.selection->latest_default_version(*snap);
  }
}

bool FirmwarePicker::firmware_change_blocked(const std::string& target_desc) const {
  // Without an is_updating callback the target is never locked.
  if (!d_.is_updating || !d_.is_updating()) return false;
  log("[WARN] ⚠️ Update in progress — firmware target is locked; ignoring change to " +
      target_desc);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Page commands.

Json FirmwarePicker::firmware_options(bool include_dev) {
  // The first call re-reads the release index: on Windows nothing was read before the window.
  if (!win_firmware_prefetched_.exchange(true)) {
    // The exchange makes the re-read happen once, even when two calls race.
    try {
      prefetch_release_catalog();
    } catch (const std::exception& e) {
      note(std::string("(firmware prefetch skipped: ") + e.what() + " )");
    }
  }
  // Retried at every call while the list stays empty.
  if (include_dev && d_.selection->beta_builds().empty()) {
    try {
      // A throw is only noted, so the options below are still built from whatever the selection
      // holds.
      prefetch_beta();
    } catch (const std::exception& e) {
      note(std::string("(firmware prefetch skipped: ") + e.what() + " )");
    }
  }

  // The latest goes first as a row with a null version: choosing it sets no override, so the
  // Default mode keeps following whatever becomes latest. The loop then skips that version so it
  // is not listed twice.
  const std::string latest = d_.selection->latest_default_version();
  Json releases = Json::array();
  releases.push_back({{"version", nullptr},
                      {"label", firmware_menu_label(std::nullopt)},
                      {"isLatest", true},
                      {"subtitle", d_.selection->release_text(std::nullopt, "subtitle")}});
  // all_versions has already dropped versions below the downgrade floor and sorted the rest newest
  // first.
  for (const auto& v : d_.selection->all_versions()) {
    if (v == latest) continue;
    releases.push_back({{"version", v},
                        {"label", firmware_menu_label(v)},
                        {"isLatest", false},
                        {"subtitle", d_.selection->release_text(v, "subtitle")}});
  }

  // Taken after the prefetches, so test builds fetched by this call appear in the list.
  const auto snap = d_.selection->snapshot();
  Json dev = Json::array();
  if (include_dev) {
    for (const auto& b : snap->beta_builds) {
      dev.push_back({{"name", text_of(b, "name")},
                     {"label", text_of(b, "label")},
                     {"subtitle", text_of(b, "subtitle")},
                     {"tag", text_of(b, "tag")}});
    }
  }
  Json current;
  // "current" tells the page which row is active: a dev build by its betaName, the debug folder
  // alone, or a release whose version is null for the default.
  switch (snap->mode()) {
    case SelectionMode::TestBuild:
      current = {{"kind", "dev"}, {"betaName", snap->choice.beta_name.value_or("")}};
      break;
    case SelectionMode::DebugFolder:
      current = {{"kind", "debug"}};
      break;
    default:
      current = {{"kind", "release"}};
      current["version"] =
          snap->choice.firmware_override ? Json(*snap->choice.firmware_override) : Json(nullptr);
  }
  return {{"releases", std::move(releases)},
          {"dev", std::move(dev)},
          {"current", std::move(current)},
          {"updating", d_.is_updating && d_.is_updating()}};
}

// Always true: the outcome arrives later through the log and the event, because any download runs
// on a worker.
bool FirmwarePicker::select_firmware_version(const std::optional<std::string>& version) {
  select_firmware(version);
  return true;
}

bool FirmwarePicker::select_firmware_beta(const std::string& name) {
  // Only the first build with that name is selected; an unknown name changes nothing and logs
  // nothing.
  for (const auto& b : d_.selection->beta_builds()) {
    if (text_of(b, "name") == name) {
      select_beta(b);
      break;
    }
  }
  return true;
}

std::string FirmwarePicker::firmware_notice() {
  const auto snap = d_.selection->snapshot();
  switch (snap->mode()) {
    case SelectionMode::TestBuild: {
      // beta_build matches either a label or a name, so the build is found whichever of the two
      // the choice holds; an unknown one gives no notice.
      const auto build = FirmwareSelection::beta_build(*snap, snap->choice.beta_name.value_or(""));
      return build ? text_of(*build, "notice") : "";
    }
    case SelectionMode::DebugFolder:
      return "";
    default:
      // With no override, release_text looks up the latest default version's entry.
      return d_.selection->release_text(*snap, snap->choice.firmware_override, "notice");
  }
}

bool FirmwarePicker::select_firmware_debug_folder() {
  pick_firmware_folder();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Indexes.

void FirmwarePicker::prefetch_release_catalog() {
  // Does nothing in simulation, without a source, or when no release channel is configured.
  if (d_.sim || d_.source == nullptr || !d_.source->release_channel()) return;
  auto catalog = d_.source->fetch_release_index(PREFETCH_TIMEOUT);
  // A failed read clears a catalog read earlier: the local sets then decide.
  d_.selection->set_catalog(catalog);
  // Only a successful read is noted; a failure stays silent here apart from clearing the catalog.
  if (catalog) {
    note("[BOOT] release catalog: latest=" + text_of(*catalog, "latest") + " (" +
         std::to_string((*catalog)["versions"].size()) + " version(s))");
  }
}

void FirmwarePicker::prefetch_beta() {
  if (d_.sim || d_.source == nullptr || !d_.source->beta_channel()) return;
  // Builds are published even when the list is empty, so an unreachable index clears an older
  // list, and firmware_options then retries at every call.
  auto builds = d_.source->fetch_beta_index(PREFETCH_TIMEOUT);
  if (!builds.empty()) {
    std::string labels;
    // The labels are joined with ", " and no separator before the first.
    for (const auto& b : builds) labels += (labels.empty() ? "" : ", ") + text_of(b, "label");
    note("[BOOT] " + std::to_string(builds.size()) + " test build(s): " + labels);
  }
  d_.selection->set_beta_builds(std::move(builds));
}

void FirmwarePicker::clean_firmware_folder() {
  try {
    // A failure is only noted, so start-up continues with the folder as it is.
    clean_download_leftovers(d_.selection->firmwares_dir(),
                             [this](const std::string& l) { log(l); });
  } catch (const std::exception& e) {
    note(std::string("(firmware folder not cleaned: ") + e.what() + " )");
  }
}

void FirmwarePicker::prefetch_at_start() {
  // A single try block: a throw from prefetch_beta also skips the catalog prefetch.
  try {
    prefetch_beta();
    prefetch_release_catalog();
  } catch (const std::exception& e) {
    note(std::string("(firmware prefetch skipped: ") + e.what() + " )");
  }
}

std::optional<Json> FirmwarePicker::read_channel_index(const LogFn& log_fn) {
  if (d_.source == nullptr) return std::nullopt;
  FirmwareSource& src = *d_.source;
  // The first configured channel wins; an unreadable one never falls back to an older one.
  const bool release = src.release_channel();
  if (!release && !src.catalog_channel()) return std::nullopt;
  // The release index is read with a default-constructed timeout rather than PREFETCH_TIMEOUT.
  auto catalog = release ? src.fetch_release_index({}) : src.fetch_catalog();
  // Published even when the read fails, which clears a stale catalog.
  d_.selection->set_catalog(catalog);
  if (!catalog) {
    log_fn(release ? "[WARN] Release index unreachable — using local firmware sets"
                   : "[WARN] Firmware catalog unreachable — using local firmware sets");
  }
  return catalog;
}

void FirmwarePicker::refresh_catalog_and_latest(const LogFn& log_fn) {
  if (d_.source == nullptr) return;
  FirmwareSource& src = *d_.source;
  const fs::path root = d_.selection->firmwares_dir();
  // With neither channel, only the last firmware is downloaded and the catalog state is left
  // untouched.
  if (!src.release_channel() && !src.catalog_channel()) {
    src.download_last_firmware(root, log_fn);
    return;
  }
  const auto catalog = read_channel_index(log_fn);
  if (!catalog) return;
  // A missing or non-text "latest" gives "", which matches no entry and leads to the warning
  // below.
  const std::string latest = text_of(*catalog, "latest");
  const auto entry = d_.selection->catalog_entry(latest);
  // The release channel fetches through ensure_release_version, the catalog channel through
  // ensure_version.
  if (src.release_channel()) {
    if (entry) {
      src.ensure_release_version(latest, *entry, root, log_fn);
    } else {
      log_fn("[WARN] Release index has no valid 'latest' entry");
    }
  } else if (entry) {
    src.ensure_version(latest, *entry, root, log_fn);
  } else {
    log_fn("[WARN] Firmware catalog has no valid 'latest' entry");
  }
}

// ---------------------------------------------------------------------------------------------
// Release choice.

void FirmwarePicker::select_firmware(const std::optional<std::string>& version) {
  // The label is built before the lock check so that a refusal names the target.
  const std::string label = firmware_menu_label(version);
  if (firmware_change_blocked(label)) return;
  // Leaving a test build or debug folder for the firmware folder.
  d_.selection->set_choice(SelectionChoice::release(version));
  log("[INFO] Firmware target = " + label);
  // The event is sent before any download ends, so the page shows the new target at once.
  emit({firmware_button_label(), current_target_version()});
  if (version) {
    // The version is captured by value because the caller's optional may be gone before the worker
    // runs.
    spawn([this, v = *version] { ensure_selected_version(v); });
  } else {
    const std::string latest = d_.selection->latest_default_version();
    // For the default, nothing is downloaded here; only a readiness line is logged when the latest
    // is already local.
    if (!latest.empty() && d_.selection->find_version_entry(latest))
      log("[INFO] ✅ Ready to flash v" + latest);
  }
  note("[MENU] firmware override = " + version.value_or("none"));
}

void FirmwarePicker::ensure_selected_version(const std::string& version) {
  try {
    // Fetches only when the version is not already local and the catalog has an entry for it; the
    // gate is lowered only around that fetch.
    if (!d_.selection->find_version_entry(version) && d_.source != nullptr) {
      if (auto entry = d_.selection->catalog_entry(version)) {
        FetchGuard fetching(*this);
        const LogFn log_fn = [this](const std::string& l) { log(l); };
        if (d_.source->release_channel()) {
          d_.source->ensure_release_version(version, *entry, d_.selection->firmwares_dir(), log_fn);
        } else {
          d_.source->ensure_version(version, *entry, d_.selection->firmwares_dir(), log_fn);
        }
      }
    }
    // Checked again after the fetch, because ensure_* reports failure through the log and may
    // leave nothing on disk.
    if (d_.selection->find_version_entry(version)) {
      log("[INFO] ✅ Ready to flash v" + version);
      return;
    }
  } catch (const std::exception& e) {
    note(std::string("[ERROR] firmware fetch: ") + e.what());
  }
  // Reached after a throw or when the version is still missing. The choice still names the
  // version, but selected_set falls back to the default set because no local entry exists.
  log("[WARN] v" + version + " unavailable — keeping current firmware");
}

// ---------------------------------------------------------------------------------------------
// Test builds and debug folders.

void FirmwarePicker::report_folder(const fs::path& folder, const ReportTexts& t) const {
  // "alone" is what the folder holds by itself and "merged" is what will be flashed. This needs
  // the new choice to be set already, since selected_set reads the current selection.
  const FirmwareSet alone = resolve_set(folder);
  const FirmwareSet merged = d_.selection->selected_set();
  log(t.folder_line + folder.string());
  // A folder with its own SAMD image gives the image that is flashed; otherwise the merged image
  // is the default set's and the no-image lines apply.
  if (!alone.bossac.empty()) {
    log(t.samd_line + file_name_or_empty_set(merged.bossac));
  } else {
    log(t.no_samd_line + file_name_or_empty_set(merged.bossac) + t.no_samd_tail);
  }
  std::string also;
  // The other slots are listed only when the folder itself fills them.
  for (const char* slot : {"espflash", "nrffirm", "nrfsoft", "passthr"}) {
    const std::string& p = alone.at(slot);
    if (!p.empty()) also += (also.empty() ? "" : ", ") + fs::path(p).filename().string();
  }
  if (!also.empty()) log(t.also_line + also);
}

void FirmwarePicker::select_beta(const Json& build) {
  const std::string label = text_of(build, "label");
  if (firmware_change_blocked(beta_item_title(label))) return;
  // The build is copied into the lambda so that the worker's JSON outlives the caller's reference.
  spawn([this, build] { beta_worker(build); });
}

void FirmwarePicker::beta_worker(const Json& build) {
  const std::string name = text_of(build, "name");
  const std::string label = text_of(build, "label");
  try {
    const fs::path dest = d_.selection->firmwares_dir() / BETA_DIR_NAME / name;
    log("[INFO] Downloading test build '" + label + "'..");
    std::optional<fs::path> folder;
    if (d_.source != nullptr) {
      FetchGuard fetching(*this);
      folder =
          d_.source->download_beta_set(name, build, dest, [this](const std::string& l) { log(l); });
    }
    // Without a source, or after a failed download, the choice is left unchanged.
    if (!folder) {
      log("❌ Test build '" + label + "' unavailable — keeping current firmware");
      return;
    }
    // The choice switches only after a successful download, so test-build mode never points at a
    // folder that was not fetched.
    d_.selection->set_choice(SelectionChoice::test_build(label, *folder));
    log("[INFO] ✅ Ready to flash Dev " + label);
    emit({beta_item_title(label), current_target_version()});
    // Runs after set_choice so that the merged set reflects the new folder.
    report_folder(*folder, {"[TEST] Test build '" + label + "' folder = ",
                            "[TEST] ✅ Flashing test firmware (STEP-3): ",
                            "[TEST] ⚠️ No VKT-N_firmware_X.Y.Z.bin in build → default kept: ",
                            "", "[TEST] Also from build: "});
  } catch (const std::exception& e) {
    log("❌ Test build '" + label + "' unavailable — keeping current firmware");
    note(std::string("[ERROR] test build: ") + e.what());
  }
}

void FirmwarePicker::pick_firmware_folder() {
  if (firmware_change_blocked("Debug folder")) return;
  // Without a window there is nothing to show the chooser on, so this returns silently.
  if (!d_.window_exists || !d_.window_exists()) return;
  // The chooser is shown by the GUI thread while this worker waits for the answer.
  spawn([this] { folder_worker(); });
}

void FirmwarePicker::folder_worker() {
  std::optional<fs::path> folder;
  try {
    // A missing chooser is turned into an exception so it is logged the same way as a chooser that
    // fails to open.
    if (!d_.choose_folder) throw std::runtime_error("no folder chooser");
    folder = d_.choose_folder();
  } catch (const std::exception& e) {
    log(std::string("[WARN] Firmware folder picker failed: ") + e.what());
    return;
  }
  // Cancelling changes nothing and logs nothing.
  if (!folder) return;
  try {
    d_.selection->set_choice(SelectionChoice::debug_folder(*folder));
    // The debug event carries only the label; there is no target version to send.
    emit({"Debug firmware"});
    report_folder(
        *folder, {"[DEBUG] Firmware debug folder = ", "[DEBUG] ✅ Flashing YOUR firmware (STEP-3): ",
                  "[DEBUG] ⚠️ No VKT-N_firmware_X.Y.Z.bin in that folder → will flash "
                  "the DEFAULT: ",
                  "  (rename your build to that pattern)", "[DEBUG] Also taken from folder: "});
  } catch (const std::exception& e) {
    note(std::string("[ERROR] debug folder: ") + e.what());
  }
}

}  // namespace orvane
