#pragma once
// Where the program's files are: read-only resources in the bundle folder, writable data (logs,
// downloaded firmware) in the user data folder, and the architecture folder of the shipped tools.
//
// Two ways of running: the packaged application, and a development run straight from a build
// tree. The build writes a marker file `orvane-dev-root` beside the executable that names the
// source tree; its presence is what makes a run a development run.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform_info.h"

namespace orvane {

namespace fs = std::filesystem;

inline constexpr const char* DEV_ROOT_MARKER = "orvane-dev-root";

// Everything the paths depend on, made explicit so every platform's rules can be checked here.
struct RunDescription {
  Os os = Os::Linux;
  std::string machine;                 // "arm64", "x86_64", ...
  bool frozen = true;                  // packaged application
  fs::path exe_dir;                    // folder of the running executable
  fs::path dev_root;                   // development run: the source tree named by the marker
  std::optional<std::string> home;     // the user's home folder
  std::optional<std::string> appdata;  // APPDATA (set = present and non-empty)
};

struct AppPaths {
  std::string arch_dir;
  bool is_frozen = true;
  fs::path bundle_dir;
  fs::path user_data_dir;
  fs::path firmwares_dir;  // not created here
  fs::path bossac_path;
  fs::path ui_path;
  fs::path icon_path;
};

std::string arch_dir_for(Os os, const std::string& machine);

// Pure: computes every path from the description, touching nothing on disk.
AppPaths compute_paths(const RunDescription& run);

// Describes a run of an executable living in exe_dir on the given system: reads the marker
// beside it and HOME / USERPROFILE / APPDATA from the current environment.
RunDescription describe_run(Os os, const std::string& machine, const fs::path& exe_dir);

// Fixed when the program loads. Declared inline so they are initialised before any static of a
// file that includes this header.
inline const std::string ARCH_DIR = arch_dir_for(host_info().os, host_info().machine);
bool detect_frozen();
inline const bool IS_FROZEN = detect_frozen();

fs::path bundle_dir();
fs::path user_data_dir();  // not created here
// Packaged run: user_data/firmwares, created with its parents on every call (throws
// fs::filesystem_error when it cannot be). Development run: the source tree's firmwares folder.
fs::path firmwares_dir();
fs::path bossac_path();
fs::path ui_path();
fs::path icon_path();

}  // namespace orvane
