/*
 * FirmwareSelection holds the firmware state (the catalog, the test-build list and the user's
 * choice) as an immutable SelectionState behind a shared pointer that is swapped under a mutex.
 * Readers take a snapshot and compute from it without holding the lock; each writer copies the
 * state, changes one field and publishes the copy. The choice decides the mode. The selected set
 * is resolved from the local firmware folder for a chosen release or the latest, or from a debug
 * folder merged slot by slot with the default set. Several queries have a snapshot-taking form and
 * a form over a given state, so one call chain can stay on a single snapshot.
 */
#include "firmware/selection.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/env.h"
#include "firmware/firmware.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

std::optional<LocalVersion> find_local(const fs::path& root, const std::string& version,
                                       const ConsoleFn& console) {
  // The folder is listed again at every call; the first entry with that exact version string wins.
  for (auto& e : list_versions(root, console)) {
    if (e.version == version) return std::move(e);
  }
  return std::nullopt;
}

// A JSON field shown as text: strings as they are, null or absent as "", anything else in its
// JSON form.
std::string field_text(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  // A number or an object keeps its JSON form: {"subtitle": 2} gives "2".
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

SelectionMode SelectionState::mode() const {
  // The checks run in a fixed order: a beta name wins over a debug folder, which wins over a
  // release override.
  if (choice.beta_name) return SelectionMode::TestBuild;
  if (choice.firmware_dir_override) return SelectionMode::DebugFolder;
  if (choice.firmware_override) return SelectionMode::ChosenRelease;
  return SelectionMode::Default;
}

std::optional<fs::path> firmware_dir_override_from_env() {
  const auto value = env_get("ORVANE_FW_DIR");
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  // "~" and "~/..." name the user's home folder; "~name" forms are left as written.
  if (v[0] == '~' && (v.size() == 1 || v[1] == '/' || v[1] == '\\')) {
    // HOME is tried first, then USERPROFILE. With neither set the tilde is kept as written; with
    // HOME=/home/u, "~/fw" becomes "/home/u/fw".
    std::string home = env_or("HOME", env_or("USERPROFILE", ""));
    if (!home.empty()) return fs::path(home + v.substr(1));
  }
  return fs::path(v);
}

FirmwareSelection::FirmwareSelection(FirmwareSelectionConfig config) : config_(std::move(config)) {
  // firmwares_dir is a callable, evaluated at every use rather than once.
  if (!config_.firmwares_dir) throw std::invalid_argument("FirmwareSelection: no firmware folder");
  auto s = std::make_shared<SelectionState>();
  // A configured folder override makes the selection start in debug-folder mode.
  if (config_.dir_override) s->choice = SelectionChoice::debug_folder(*config_.dir_override);
  state_ = std::move(s);
}

std::shared_ptr<const SelectionState> FirmwareSelection::snapshot() const {
  std::lock_guard lk(mutex_);
  // The caller's copy of the pointer keeps that state alive after writers replace it.
  return state_;
}

std::optional<Json> FirmwareSelection::catalog() const {
  return snapshot()->catalog;
}
std::vector<Json> FirmwareSelection::beta_builds() const {
  return snapshot()->beta_builds;
}
SelectionChoice FirmwareSelection::choice() const {
  return snapshot()->choice;
}
SelectionMode FirmwareSelection::mode() const {
  return snapshot()->mode();
}
fs::path FirmwareSelection::firmwares_dir() const {
  return config_.firmwares_dir();
}

// Writers copy the current snapshot, change one whole value and publish the copy; the old
// snapshot stays valid for readers that still hold it.
void FirmwareSelection::set_catalog(std::optional<Json> catalog) {
  std::lock_guard lk(mutex_);
  auto s = std::make_shared<SelectionState>(*state_);
  s->catalog = std::move(catalog);
  state_ = std::move(s);
}

void FirmwareSelection::set_beta_builds(std::vector<Json> builds) {
  std::lock_guard lk(mutex_);
  auto s = std::make_shared<SelectionState>(*state_);
  s->beta_builds = std::move(builds);
  state_ = std::move(s);
}

void FirmwareSelection::set_choice(SelectionChoice choice) {
  std::lock_guard lk(mutex_);
  auto s = std::make_shared<SelectionState>(*state_);
  s->choice = std::move(choice);
  state_ = std::move(s);
}

void FirmwareSelection::note(const std::string& line) const {
  console_note(config_.console, line);
}

std::string FirmwareSelection::latest_default_version(const SelectionState& s) const {
  // The catalog's "latest" wins when it is non-empty text; otherwise the first entry list_versions
  // gives, or "" when the folder has none.
  if (s.catalog && s.catalog->is_object()) {
    // A "latest" that is not text counts as absent.
    auto latest = s.catalog->find("latest");
    if (latest != s.catalog->end() && latest->is_string() &&
        !latest->get_ref<const std::string&>().empty()) {
      return latest->get<std::string>();
    }
  }
  auto local = list_versions(firmwares_dir(), config_.console);
  return local.empty() ? "" : local.front().version;
}

FirmwareSet FirmwareSelection::default_version_set(const SelectionState& s) const {
  const std::string latest = latest_default_version(s);
  // The result is an empty set when no version is known, or when the latest is not on disk, such
  // as a catalog latest that has not been downloaded yet.
  if (latest.empty()) return {};
  auto entry = find_local(firmwares_dir(), latest, config_.console);
  if (!entry) return {};
  return resolve_set(entry->dir, entry->samd, config_.os);
}

FirmwareSet FirmwareSelection::selected_set(const SelectionState& s) const {
  if (s.choice.firmware_dir_override) {
    // The folder's files win slot by slot; what it lacks comes from the default set.
    FirmwareSet merged = resolve_set(*s.choice.firmware_dir_override, std::nullopt, config_.os);
    const FirmwareSet fallback = default_version_set(s);
    for (auto slot : SLOTS) {
      if (merged.at(slot).empty()) merged.at(slot) = fallback.at(slot);
    }
    return merged;
  }
  if (s.choice.firmware_override) {
    // A chosen release that is not on disk falls back to the default set.
    if (auto entry = find_local(firmwares_dir(), *s.choice.firmware_override, config_.console)) {
      return resolve_set(entry->dir, entry->samd, config_.os);
    }
  }
  return default_version_set(s);
}

std::string FirmwareSelection::current_firmware_path(const SelectionState& s) const {
  return selected_set(s).bossac;
}

FirmwareSet FirmwareSelection::firmware_paths() const {
  return selected_set(*snapshot());
}
std::string FirmwareSelection::current_firmware_path() const {
  return current_firmware_path(*snapshot());
}
FirmwareSet FirmwareSelection::selected_set() const {
  return selected_set(*snapshot());
}
FirmwareSet FirmwareSelection::default_version_set() const {
  return default_version_set(*snapshot());
}
std::string FirmwareSelection::latest_default_version() const {
  return latest_default_version(*snapshot());
}
std::vector<std::string> FirmwareSelection::all_versions() const {
  return all_versions(*snapshot());
}

std::optional<Json> FirmwareSelection::catalog_entry(const std::string& version) const {
  return catalog_entry(*snapshot(), version);
}

std::optional<Json> FirmwareSelection::catalog_entry(const SelectionState& s,
                                                     const std::string& version) {
  // Needs an object with a "versions" array; non-object entries and non-text versions are skipped,
  // and the first match is returned.
  if (!s.catalog || !s.catalog->is_object()) return std::nullopt;
  auto versions = s.catalog->find("versions");
  if (versions == s.catalog->end() || !versions->is_array()) return std::nullopt;
  for (const Json& e : *versions) {
    if (!e.is_object()) continue;
    auto v = e.find("version");
    if (v != e.end() && v->is_string() && v->get_ref<const std::string&>() == version) return e;
  }
  return std::nullopt;
}

std::optional<LocalVersion> FirmwareSelection::find_version_entry(
    const std::string& version) const {
  return find_local(firmwares_dir(), version, config_.console);
}

std::string FirmwareSelection::release_text(const std::optional<std::string>& version,
                                            const std::string& key) const {
  return release_text(*snapshot(), version, key);
}

std::string FirmwareSelection::release_text(const SelectionState& s,
                                            const std::optional<std::string>& version,
                                            const std::string& key) const {
  // No version means the latest default version's entry.
  auto entry = catalog_entry(s, version ? *version : latest_default_version(s));
  return entry ? field_text(*entry, key) : "";
}

std::optional<Json> FirmwareSelection::beta_build(const std::string& ident) const {
  return beta_build(*snapshot(), ident);
}

std::optional<Json> FirmwareSelection::beta_build(const SelectionState& s,
                                                  const std::string& ident) {
  for (const Json& b : s.beta_builds) {
    if (!b.is_object()) continue;
    // Builds are scanned in order, and the first build whose label or name matches wins.
    for (const char* key : {"label", "name"}) {
      auto it = b.find(key);
      if (it != b.end() && it->is_string() && it->get_ref<const std::string&>() == ident) {
        return b;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> FirmwareSelection::all_versions(const SelectionState& s) const {
  std::vector<std::string> all;
  std::set<std::string> seen;
  auto add = [&](const std::string& v) {
    // Empty strings are dropped and duplicates keep their first place, with local versions added
    // before catalog ones.
    if (!v.empty() && seen.insert(v).second) all.push_back(v);
  };
  for (const auto& e : list_versions(firmwares_dir(), config_.console)) add(e.version);
  if (s.catalog && s.catalog->is_object()) {
    auto versions = s.catalog->find("versions");
    if (versions != s.catalog->end() && versions->is_array()) {
      for (const Json& e : *versions) {
        if (!e.is_object()) continue;
        auto v = e.find("version");
        if (v != e.end() && v->is_string()) add(v->get<std::string>());
      }
    }
  }

  // A version that is not made of whole numbers (a manifest or index version such as "beta")
  // cannot be placed against the floor: it is left out of the offered list with a console
  // note, so the picker still gets its data. It can still be the default entry.
  std::vector<std::string> offered;
  for (auto& v : all) {
    try {
      // Versions below FIRMWARE_MIN_DOWNGRADE are dropped without a note; compare_versions throws
      // invalid_argument for the non-numeric ones.
      if (compare_versions(v, FIRMWARE_MIN_DOWNGRADE) >= 0) offered.push_back(std::move(v));
    } catch (const std::invalid_argument&) {
      note("(firmware version skipped: '" + v + "' is not a numeric version)");
    }
  }
  // Sorted newest first by version_key; stable_sort keeps equal keys in their insertion order.
  std::stable_sort(offered.begin(), offered.end(), [](const std::string& a, const std::string& b) {
    return version_key(a) > version_key(b);
  });
  return offered;
}

}  // namespace orvane
