#include "session/paths.h"

#include <fstream>
#include <system_error>

#include "common/env.h"
#include "platform/this_process.h"

namespace orvane {

namespace {

const char* const APP_DIR_NAME = "Orvane Updater";

// The source tree named by the marker beside the executable, if there is one.
std::optional<fs::path> read_dev_root(const fs::path& exe_dir) {
  std::ifstream in(exe_dir / DEV_ROOT_MARKER);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return fs::path(line);
}

fs::path exe_dir_of_this_process() {
  if (auto exe = executable_path()) return exe->parent_path();
  std::error_code ec;
  return fs::current_path(ec);
}

// The folder of the running executable, read once: it cannot change during the run.
const RunDescription& this_run_fixed() {
  static const RunDescription run = [] {
    fs::path dir = exe_dir_of_this_process();
    return describe_run(host_info().os, host_info().machine, dir);
  }();
  return run;
}

// The fixed part of this run with the environment read now (HOME/APPDATA may be redirected).
AppPaths current_paths() {
  const RunDescription& fixed = this_run_fixed();
  RunDescription run = describe_run(fixed.os, fixed.machine, fixed.exe_dir);
  return compute_paths(run);
}

}  // namespace

std::string arch_dir_for(Os os, const std::string& machine) {
  switch (os) {
    case Os::Windows:
      return "win32-x64";
    case Os::Mac:
      return machine == "arm64" ? "darwin-arm64" : "darwin-x64";
    case Os::Linux:
      break;
  }
  return "linux-x64";
}

AppPaths compute_paths(const RunDescription& run) {
  AppPaths p;
  p.arch_dir = arch_dir_for(run.os, run.machine);
  p.is_frozen = run.frozen;

  fs::path home = run.home ? fs::path(*run.home) : fs::path("/");
  if (run.os == Os::Mac) {
    p.user_data_dir = home / "Library" / "Application Support" / APP_DIR_NAME;
  } else {
    p.user_data_dir = (run.appdata ? fs::path(*run.appdata) : home) / APP_DIR_NAME;
  }

  if (run.frozen) {
    // Install layouts: the macOS bundle keeps resources in Contents/Frameworks beside
    // Contents/MacOS; Windows keeps them beside the executable; elsewhere they are installed
    // under <prefix>/share/orvane-updater next to <prefix>/bin.
    switch (run.os) {
      case Os::Mac:
        p.bundle_dir = run.exe_dir.parent_path() / "Frameworks";
        break;
      case Os::Windows:
        p.bundle_dir = run.exe_dir;
        break;
      case Os::Linux:
        p.bundle_dir = run.exe_dir.parent_path() / "share" / "orvane-updater";
        break;
    }
    p.firmwares_dir = p.user_data_dir / "firmwares";
    // The package ships the page's files directly in the bundle folder.
    p.ui_path = p.bundle_dir / "index.html";
    p.icon_path = p.bundle_dir / "public" / "app-icon.png";
  } else {
    p.bundle_dir = run.dev_root;
    p.firmwares_dir = p.bundle_dir / "firmwares";
    // In the source tree the page lives in its own ui/ folder (installed flat in a package).
    p.ui_path = p.bundle_dir / "ui" / "index.html";
    p.icon_path = p.bundle_dir / "ui" / "public" / "app-icon.png";
  }
  p.bundle_dir = p.bundle_dir.lexically_normal();
  p.firmwares_dir = p.firmwares_dir.lexically_normal();
  p.ui_path = p.ui_path.lexically_normal();
  p.icon_path = p.icon_path.lexically_normal();
  p.bossac_path =
      p.bundle_dir / "bin" / p.arch_dir / (run.os == Os::Windows ? "bossac.exe" : "bossac");
  return p;
}

RunDescription describe_run(Os os, const std::string& machine, const fs::path& exe_dir) {
  RunDescription run;
  run.os = os;
  run.machine = machine;
  run.exe_dir = fs::absolute(exe_dir).lexically_normal();
  if (auto root = read_dev_root(run.exe_dir)) {
    run.frozen = false;
    run.dev_root = fs::absolute(*root).lexically_normal();
  }
  run.home = env_get("HOME");
  if (!run.home && os == Os::Windows) run.home = env_get("USERPROFILE");
  if (!run.home) run.home = user_home_from_database();
  run.appdata = env_get("APPDATA");
  return run;
}

bool detect_frozen() {
  return this_run_fixed().frozen;
}

fs::path bundle_dir() {
  return current_paths().bundle_dir;
}
fs::path user_data_dir() {
  return current_paths().user_data_dir;
}
fs::path bossac_path() {
  return current_paths().bossac_path;
}
fs::path ui_path() {
  return current_paths().ui_path;
}
fs::path icon_path() {
  return current_paths().icon_path;
}

fs::path firmwares_dir() {
  AppPaths p = current_paths();
  if (p.is_frozen) fs::create_directories(p.firmwares_dir);
  return p.firmwares_dir;
}

}  // namespace orvane
