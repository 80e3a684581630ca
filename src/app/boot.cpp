#include "app/boot.h"

#include <thread>

#include "app/api.h"
#include "common/console.h"
#include "common/text.h"
#include "server/server_text.h"

namespace orvane {
namespace {

void note(const BootDeps& d, const std::string& line) {
  console_note(d.console, line);
}

void log(const BootDeps& d, const std::string& line) {
  if (d.log) d.log(line);
}

// Steps 1 to 9; returns early where the boot ends early.
void boot_steps(const BootDeps& d, StartupTiming timing) {
  if (!d.state->ui_ready.wait_for(timing.bridge_wait)) {
    note(d, "❌ bridge_ready jamais reçu — bridge KO");
    return;
  }
  if (d.fw_dir_override)
    log(d, "[DEBUG] Firmware folder override = " + d.fw_dir_override->string());
  if (d.wait_for_prefetch) d.wait_for_prefetch();
  if (d.start_watcher) d.start_watcher();
  // A simulated run never touches the network.
  if (d.sim) return;

  if (!d.check_internet || !d.check_internet()) {
    if (d.error_box) d.error_box(OFFLINE_TITLE, OFFLINE_MESSAGE);
    if (d.window) d.window->destroy();
    return;
  }

  if (check_orvane_control(d.orvane_control_running, [&d](const std::string& l) { note(d, l); })) {
    log(d, "[WARN] Orvane Control is running — it holds the VKT-N serial port");
    // A blocked connection may have told the user already.
    if (d.autodialog.empty() && !d.state->oc_warned.exchange(true) && d.message_box) {
      d.message_box(OC_OPEN_TITLE, OC_START_WARNING, {"Ok"}, "critical", true);
    }
  }

  auto check = [d] {
    try {
      check_app_update_boot(d);
    } catch (const std::exception& e) {
      note(d, std::string("[ERROR] Failed to check app update: ") + e.what());
    }
  };
  if (d.spawn) {
    d.spawn(check);
  } else {
    // Detached: the boot does not wait for the check, which may sit in its question until the
    // process ends.
    std::thread(check).detach();
  }

  if (d.skip_download) {
    log(d, "[INFO] Firmware download skipped (ORVANE_SKIP_DOWNLOAD=1)");
  } else if (d.refresh_firmware) {
    d.refresh_firmware(d.log);
  }

  if (d.copy_passthrough)
    copy_passthrough_win(d.fs, d.firmwares_dir, d.bundle_firmwares_dir, d.log);
}

}  // namespace

void startup(const BootDeps& d, StartupTiming timing) {
  try {
    boot_steps(d, timing);
  } catch (const std::exception& e) {
    note(d, std::string("[ERROR] boot failed: ") + e.what());
  } catch (...) {
    note(d, "[ERROR] boot failed");
  }
  // An update must never wait for a boot that has ended, however it ended.
  d.state->firmwares_ready.set();
}

void check_app_update_boot(const BootDeps& d) {
  if (!d.check_app_update) return;
  const std::optional<Json> answer = d.check_app_update();
  if (!answer || !answer->is_object()) return;
  const auto available = answer->find("updateAvailable");
  if (available == answer->end() || *available != true) return;

  std::string message = "A new version is available. Do you want to download it now?";
  if (const auto v = answer->find("latestVersion"); v != answer->end() && !v->is_null()) {
    // Shown and logged: a server's text is cleaned first.
    const std::string version = v->is_string() ? safe_line(*v, TAG_MAX) : safe_line(v->dump());
    message = "A new version (" + version + ") is available. Do you want to download it now?";
  }

  bool download = false;
  if (!d.autodialog.empty()) {
    download = d.autodialog == "ok";
    log(d, std::string("[TEST] Update Available dialog (") + (download ? "True" : "False") +
               "): " + message);
  } else if (d.message_box) {
    download = d.message_box(APP_UPDATE_TITLE, message, {"Download", "Later"}, "info", false);
  }
  if (!download) return;

  std::string url;
  if (const auto u = answer->find("downloadUrl"); u != answer->end() && u->is_string())
    url = u->get<std::string>();
  // The system opens whatever it is given, local files and programs' own schemes included.
  if (!is_web_address(url)) {
    note(d, "[ERROR] Update download address refused (not an http or https address): '" +
                safe_line(Json(url)) + "'");
    return;
  }
  try {
    if (d.window) d.window->open_url(url);
  } catch (const std::exception& e) {
    note(d, std::string("(browser not opened: ") + e.what() + " )");
  }
}

bool is_web_address(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  const std::size_t rest = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (rest == 0 || rest == url.size() ||
      std::string_view("/?#").find(url[rest]) != std::string_view::npos)
    return false;
  // Spaces and control characters never stand unescaped in an address.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

void copy_passthrough_win(const PassthroughFs& fs, const std::filesystem::path& firmwares_dir,
                          const std::filesystem::path& bundle_firmwares_dir, const LogFn& log) {
  const auto target = firmwares_dir / PASSTHROUGH_WIN_NAME;
  const auto source = bundle_firmwares_dir / PASSTHROUGH_WIN_NAME;
  if (fs.exists(target) || !fs.exists(source)) return;
  fs.copy(source, target);
  if (log) log("[INFO] passthrough -win copied from bundle");
}

}  // namespace orvane
