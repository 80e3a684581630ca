#pragma once
// Firmware selection: which firmware set an update writes. Holds the catalog state (the last
// index read from the active server channel), the test build list and the user's choice, and
// answers the look-ups of the picker, the identification and the update launch.
//
// Every write replaces one immutable snapshot under a lock, so a reader always sees a whole
// catalog, a whole build list and the three choice fields of one single selection.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "firmware/firmware_sets.h"
#include "platform/platform_info.h"

namespace orvane {

// The three choice fields, always set together (see the named constructors).
struct SelectionChoice {
  std::optional<std::string> firmware_override;                // chosen release version
  std::optional<std::filesystem::path> firmware_dir_override;  // debug or test build folder
  std::optional<std::string> beta_name;                        // selected test build's label

  static SelectionChoice default_choice() { return {}; }
  static SelectionChoice release(std::optional<std::string> version) {
    return {std::move(version), std::nullopt, std::nullopt};
  }
  static SelectionChoice test_build(std::string label, std::filesystem::path folder) {
    return {std::nullopt, std::move(folder), std::move(label)};
  }
  static SelectionChoice debug_folder(std::filesystem::path folder) {
    return {std::nullopt, std::move(folder), std::nullopt};
  }
  bool operator==(const SelectionChoice&) const = default;
};

enum class SelectionMode { TestBuild, DebugFolder, ChosenRelease, Default };

// One immutable snapshot of the whole selection state.
struct SelectionState {
  std::optional<Json> catalog;  // release catalog or zip catalog; none until an index is read
  std::vector<Json> beta_builds;
  SelectionChoice choice;

  // Tested in the order test build, debug folder, chosen release, default.
  SelectionMode mode() const;
};

// The folder named by ORVANE_FW_DIR with a leading "~" expanded to the home folder; none when
// the variable is unset or empty.
std::optional<std::filesystem::path> firmware_dir_override_from_env();

struct FirmwareSelectionConfig {
  // The firmware folder, asked at every look-up (main passes firmwares_dir).
  std::function<std::filesystem::path()> firmwares_dir;
  // Initial folder override (main passes firmware_dir_override_from_env()).
  std::optional<std::filesystem::path> dir_override;
  // Picks the passthrough variant when sets are resolved.
  Os os = host_info().os;
  // Console notes (standard output by default).
  ConsoleFn console;
};

class FirmwareSelection {
 public:
  explicit FirmwareSelection(FirmwareSelectionConfig config);

  // --- state ---
  std::shared_ptr<const SelectionState> snapshot() const;
  std::optional<Json> catalog() const;
  std::vector<Json> beta_builds() const;
  SelectionChoice choice() const;
  SelectionMode mode() const;
  // Each replaces one whole value and leaves the rest of the state as it is.
  void set_catalog(std::optional<Json> catalog);
  void set_beta_builds(std::vector<Json> builds);
  void set_choice(SelectionChoice choice);
  std::filesystem::path firmwares_dir() const;

  // --- look-ups ---
  // Each no-argument form reads one snapshot and evaluates afresh on it (the disk included).
  // The forms taking a snapshot let a caller answer several questions from the same state.
  // They throw only what the firmware folder function throws.

  // The five files of the current selection.
  FirmwareSet firmware_paths() const;
  // The SAMD image of the current selection, "" when missing.
  std::string current_firmware_path() const;
  std::string current_firmware_path(const SelectionState& s) const;
  // Folder override slot by slot over the default set; else the chosen local release; else
  // the default set.
  FirmwareSet selected_set() const;
  FirmwareSet selected_set(const SelectionState& s) const;
  // The set of the latest version, or five empty slots when it is not on disk.
  FirmwareSet default_version_set() const;
  FirmwareSet default_version_set(const SelectionState& s) const;
  // Versions the picker offers (local and catalog, at or above the floor), newest first.
  std::vector<std::string> all_versions() const;
  std::vector<std::string> all_versions(const SelectionState& s) const;
  // The first catalog entry with this version.
  std::optional<Json> catalog_entry(const std::string& version) const;
  static std::optional<Json> catalog_entry(const SelectionState& s, const std::string& version);
  // The local version entry with this version.
  std::optional<LocalVersion> find_version_entry(const std::string& version) const;
  // The catalog's non-empty "latest", else the newest local version, else "".
  std::string latest_default_version() const;
  std::string latest_default_version(const SelectionState& s) const;
  // Field `key` ("subtitle", "notice") of the catalog entry of `version` (none: the latest).
  std::string release_text(const std::optional<std::string>& version, const std::string& key) const;
  std::string release_text(const SelectionState& s, const std::optional<std::string>& version,
                           const std::string& key) const;
  // The first test build whose label or name equals `ident`.
  std::optional<Json> beta_build(const std::string& ident) const;
  static std::optional<Json> beta_build(const SelectionState& s, const std::string& ident);

 private:
  void note(const std::string& line) const;

  FirmwareSelectionConfig config_;
  mutable std::mutex mutex_;
  std::shared_ptr<const SelectionState> state_;
};

}  // namespace orvane
