#pragma once
// The page's firmware picker: the data it shows and its labels, the choice of a release, a
// test build or a debug folder, the notice before an update, the prefetch of the indexes, the
// boot refresh of the catalog and the latest set, and the lock that refuses any change of
// target while an update runs.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/gate.h"
#include "common/types.h"
#include "firmware/firmware_folder.h"
#include "firmware/firmware_source.h"
#include "firmware/selection.h"

namespace orvane {

inline constexpr std::chrono::milliseconds PREFETCH_TIMEOUT{3000};

// The page's firmware commands (Api forwards to them).
class FirmwareCommands {
 public:
  virtual ~FirmwareCommands() = default;
  // Mode label of the firmware-mode event: "", "Dev <label>" or "Debug firmware".
  virtual std::string firmware_button_label() const = 0;
  virtual bool firmware_ui_enabled() { return true; }
  virtual Json firmware_options(bool include_dev) = 0;
  virtual bool select_firmware_version(const std::optional<std::string>& version) = 0;
  virtual bool select_firmware_beta(const std::string& name) = 0;
  virtual std::string firmware_notice() = 0;
  virtual bool select_firmware_debug_folder() = 0;
};

struct PickerDeps {
  FirmwareSelection* selection = nullptr;
  // Null when there is no server (simulation): nothing is read or fetched.
  FirmwareSource* source = nullptr;
  // Simulation mode: the prefetches do nothing.
  bool sim = false;
  // The watcher's is_updating flag: set from Start Update to the end of the update.
  std::function<bool()> is_updating;
  LogFn log;      // log_line
  EmitFn emit;    // emit
  LogFn console;  // standard output when empty
  // Lowered for the length of each fetch.
  Gate* firmwares_ready = nullptr;
  // The platform's folder chooser, run on the GUI thread while the caller waits: the chosen
  // folder, or none when cancelled. Throws when it cannot be opened.
  std::function<std::optional<std::filesystem::path>()> choose_folder;
  std::function<bool()> window_exists;
  // Runs a selection worker (default: a detached thread).
  std::function<void(std::function<void()>)> spawn;
};

class FirmwarePicker : public FirmwareCommands {
 public:
  explicit FirmwarePicker(PickerDeps deps);

  // --- page commands ---
  std::string firmware_button_label() const override;
  Json firmware_options(bool include_dev) override;
  bool select_firmware_version(const std::optional<std::string>& version) override;
  bool select_firmware_beta(const std::string& name) override;
  std::string firmware_notice() override;
  bool select_firmware_debug_folder() override;

  // --- labels ---
  std::string inline_tag(const std::string& version, bool is_latest) const;
  std::string firmware_menu_label(const std::optional<std::string>& version) const;
  static std::string beta_item_title(const std::string& label) { return "Dev " + label; }
  std::string current_target_version() const;

  // --- reading the indexes and fetching sets ---
  // At start, before anything can fetch: what interrupted downloads left in the firmware folder
  // is cleared, one line each. Both front-ends call it.
  void clean_firmware_folder();
  void prefetch_release_catalog();
  void prefetch_beta();
  // At start, before the window loop: test builds, then the release catalog; a failure is
  // one console note.
  void prefetch_at_start();
  // The boot's refresh: the first configured channel's index, then its latest set.
  void refresh_catalog_and_latest(const LogFn& log);
  // The first configured channel's index (the release index, else the zip catalog) as the
  // catalog state, without fetching any set; an unreadable index is logged and clears it.
  // Nothing with the legacy channel alone, which names no versions. The index, or none.
  std::optional<Json> read_channel_index(const LogFn& log);

  // --- selections ---
  void select_firmware(const std::optional<std::string>& version);
  void ensure_selected_version(const std::string& version);
  void select_beta(const Json& build);
  void pick_firmware_folder();
  // Logs the refusal and gives true while an update runs.
  bool firmware_change_blocked(const std::string& target_desc) const;

 private:
  void log(const std::string& line) const;
  void note(const std::string& line) const;
  void emit(const JsonArgs& args) const;
  void spawn(std::function<void()> work) const;
  void beta_worker(const Json& build);
  void folder_worker();
  // The lines that tell which files come from `folder` and which from the default set.
  struct ReportTexts {
    std::string folder_line;   // before the folder
    std::string samd_line;     // before the SAMD image the update writes
    std::string no_samd_line;  // the same when the folder has none of its own
    std::string no_samd_tail;  // after that file name
    std::string also_line;     // before the other files the folder gives
  };
  void report_folder(const std::filesystem::path& folder, const ReportTexts& texts) const;

  // The gate stays lowered while any fetch runs.
  class FetchGuard;
  void fetch_begin();
  void fetch_end();

  PickerDeps d_;
  std::atomic<bool> win_firmware_prefetched_{false};
  std::mutex fetch_mutex_;
  int fetches_ = 0;
};

}  // namespace orvane
