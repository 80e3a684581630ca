// The entry: puts the process together in a fixed order and hands the main thread to the GUI
// loop. Everything slow runs on threads of its own; the boot runs on one once the loop is up.
#include <chrono>
#include <clocale>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/api.h"
#include "app/app_state.h"
#include "app/automation.h"
#include "app/boot.h"
#include "app/cli.h"
#include "app/composition.h"
#include "app/console_redirect.h"
#include "app/dialogs.h"
#include "app/event_hub.h"
#include "app/firmware_prefetch.h"
#include "app/native_integration.h"
#include "app/page_adapter.h"
#include "app/page_recovery.h"
#include "app/paths.h"
#include "app/server_firmware_source.h"
#include "app/switches.h"
#include "app/update_launch.h"
#include "device/device_state.h"
#include "device/device_watcher.h"
#include "device/identifier.h"
#include "firmware/firmware.h"
#include "firmware/picker.h"
#include "firmware/selection.h"
#include "headless/headless.h"
#include "platform/crash_handler.h"
#include "platform/native_window.h"
#include "platform/platform_info.h"
#include "platform/process_runner.h"
#include "platform/qt_window.h"
#include "platform/system_dialog.h"
#include "platform/unplug_sim.h"
#include "server/server_context.h"
#include "server/services.h"
#include "update/esp32_flash.h"
#include "update/port_holder.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

void console_line(const std::string& line) {
  std::cout << line << std::endl;
}

const char* platform_name(Os os) {
  switch (os) {
    case Os::Windows:
      return "win32";
    case Os::Mac:
      return "darwin";
    default:
      return "linux";
  }
}

int run_main(int argc, char** argv) {
  const Os os = host_info().os;
  const Switches switches = read_switches();
  const std::string app_version = switches.app_version;
  // The core's events and lines: the page and the test automation are its observers.
  EventHub hub(switches.app_version, switches.tee);
  auto page_adapter = std::make_shared<PageAdapter>();
  hub.add(page_adapter);
  if (switches.autostart_target != 0) {
    hub.add(std::make_shared<Automation>(AutomationSettings{
        switches.autostart_target, switches.sim_sn, std::chrono::milliseconds{1500},
        [page_adapter](const std::optional<std::string>& fill_sn) {
          return page_adapter->click_start(fill_sn);
        },
        hub.log_fn()}));
  }
  AppState state;

  // 1. Session log.
  hub.init_session_log(user_data_dir());
  // 2. Crash trace file and fatal-signal handler.
  install_crash_handler(user_data_dir() / "logs");
  // 3. Application name in the macOS menu bar.
  rename_app_mac(os, native_window_api(), console_line);
  // 4. Command line.
  const CommandLine cli = parse_command_line(argc, argv, std::cout, std::cerr);
  if (cli.exit_code) return *cli.exit_code;
  // 5. The packaged application has no terminal.
  if (IS_FROZEN) redirect_console_to_app_log(user_data_dir());
  // 6. Transparency and display preparation.
  const bool transparent =
      prepare_display(os, switches.transparent, native_window_api(), console_line);

  // Firmware selection: the picker, the identification and the update read it.
  const auto fw_dir_override = firmware_dir_override_from_env();
  FirmwareSelection selection({[] { return firmwares_dir(); }, fw_dir_override, os, console_line});

  // The core's I/O: every port and child process of the watcher, the identification and the
  // update steps goes through these two.
  SerialLayer serial;
  RealProcessRunner processes;
  const StepContext io{serial, processes};

  // 10. The watcher; in simulation the simulated device and its watcher.
  const WatcherParts watcher_parts = make_watcher(
      switches, io, hub.emit_fn(), hub.log_fn(),
      [&selection] { return version_from_filename(selection.current_firmware_path()); });
  Watcher* watcher = watcher_parts.watcher.get();
  // 11. The one identification session.
  // The servers' shared client; reports run on threads of their own that keep a copy.
  const ServerContext server = make_server_context(console_line);
  Identifier identification(
      hub.emit_fn(), hub.log_fn(), *watcher,
      [&selection] { return selection.current_firmware_path(); }, serial, HolderSystem{processes},
      [server](const std::string& sn, const std::string& name, const std::string& fw,
               const std::optional<std::string>& pid,
               bool lite) { check_online(server, sn, name, fw, pid, lite); });
  IdentificationControl* identifier = &identification;

  // The update launch: checks, worker, completion.
  LaunchDeps launch;
  launch.log = hub.log_fn();
  launch.emit = hub.emit_fn();
  launch.watcher = watcher;
  launch.identifier = identifier;
  launch.firmwares_ready = &state._firmwares_ready;
  launch.port_holder = [&io](const std::string& port) { return _port_holder(io, port); };
  launch.firmware_paths = [&selection] { return selection.firmware_paths(); };
  launch.run_sequence = make_run_sequence(switches, io);
  UpdateLauncher launcher(launch);

  Dialogs dialogs(platform_name(os));

  // 7. The window, with the page's command interface.
  QtGui::prepare_environment(console_line);
  QtGui gui(argc, argv);
  std::unique_ptr<QtPageWindow> window;

  // The page's firmware picker, fed by the update server.
  ServerFirmwareSource firmware_source(server);
  PickerDeps picker_deps;
  picker_deps.selection = &selection;
  picker_deps.source = &firmware_source;
  picker_deps.sim = switches.sim;
  picker_deps.is_updating = [watcher] { return watcher->is_updating.load(); };
  picker_deps.log = hub.log_fn();
  picker_deps.emit = hub.emit_fn();
  picker_deps.console = console_line;
  picker_deps.firmwares_ready = &state._firmwares_ready;
  picker_deps.choose_folder = [&window] { return window->choose_folder("Firmware folder"); };
  picker_deps.window_exists = [&window] { return window && window->exists(); };
  FirmwarePicker firmware(picker_deps);
  // What interrupted downloads left is cleared before anything can fetch.
  firmware.clean_firmware_folder();
  // 14. Firmware choices read at start (on Windows at the page's first ask), on a thread of
  // their own: the window opens at once, and the page's firmware commands and the boot wait
  // for the indexes.
  Gate prefetched;
  if (os != Os::Windows) {
    start_prefetch([&firmware] { firmware.prefetch_at_start(); }, prefetched);
  } else {
    prefetched.set();
  }
  AfterPrefetch page_firmware(firmware, prefetched);
  const std::optional<std::filesystem::path> logo =
      std::filesystem::exists(icon_path()) ? std::optional(icon_path()) : std::nullopt;

  ApiDeps deps;
  deps.emit = hub.emit_fn();
  deps.log = hub.log_fn();
  deps.console = console_line;
  deps.state = &state;
  deps.dialogs = &dialogs;
  deps.firmware = &page_firmware;
  deps.watcher = watcher;
  deps.identifier = identifier;
  deps.shut_down = [page_adapter] { page_adapter->shut_down(); };
  deps.destroy_window = [&window] { window->destroy(); };
  deps.minimize_window = [&window] {
    if (window->exists()) window->minimize();
  };
  deps.start_window_move = [&window] { window->start_system_move(console_line); };
  deps.native_window = [&window] { return window->native_window(); };
  deps.icon = logo;
  deps.autodialog = switches.autodialog;
  deps.start_update = [&launcher](const std::string& port, const std::string& update_mode,
                                  const std::string& sn_stuckboot, bool factory_reset) {
    launcher.start_update(port, update_mode, sn_stuckboot, factory_reset);
  };
  deps.take_post_update = [&launcher] { return launcher.take_post_update(); };
  deps.send_log = [server](const std::string& log_content, const std::string& serial) {
    save_log(server, serial, log_content);
  };
  // The command's wrapper notes a failed detection and counts it as "not running".
  deps.orvane_control_running = [&processes] {
    return detect_orvane_control({}, HolderSystem{processes});
  };
  Api api(deps);

  WindowOptions options;
  options.title = "Orvane Updater " + app_version;
  options.page = ui_path();
  options.transparent = transparent;
  options.debug = cli.debug;
  window = std::make_unique<QtPageWindow>(
      options, [&api](const std::string& method, const std::string& args_json) {
        return bridge_call(api, method, args_json);
      });
  page_adapter->set_page(window.get());

  // 8. Page and window hooks.
  if (transparent)
    window->on_load_finished([page_adapter](bool) { page_adapter->make_transparent(); });
  window->on_shown([os, &window] {
    on_window_shown(os, native_window_api(), window->native_window(), console_line);
  });
  // The window manager's close (Alt+F4, the taskbar) is the page's ✕: the quit question during
  // an update, then the end of the process. Off the GUI thread, since the question blocks.
  window->on_close_requested([&api] {
    std::thread([&api] {
      try {
        api.close_window();
      } catch (const std::exception& e) {
        console_line(std::string("(close skipped: ") + e.what() + " )");
      }
    }).detach();
  });
  PageRecovery page_recovery(
      {hub.log_fn(), &state, [&dialogs] { dialogs.release_pending(); },
       [&window] { window->reload(); },
       [watcher] {
         // Paused during an update; the end of the update announces it.
         if (!watcher->is_updating.load()) watcher->detected_port.set(std::nullopt);
       },
       [&dialogs, &window, &api] {
         // The frameless window has no close button of its own left.
         std::thread([&dialogs, &window, &api] {
           try {
             if (dialogs.message_box(PAGE_GONE_TITLE, PAGE_GONE_MESSAGE, {"Close"}, std::nullopt,
                                     window->native_window(), "error"))
               api.close_window();
           } catch (const std::exception& e) {
             console_line(std::string("(page failure box skipped: ") + e.what() + " )");
           }
         }).detach();
       }});
  window->on_render_process_gone([&page_recovery](const std::string& status, int exit_code) {
    page_recovery.on_renderer_gone(status, exit_code);
  });

  // 9. In-page dialogs, and the native box when the page cannot show one. The page counts from
  // its handshake until its renderer process dies.
  dialogs.bind_html(page_adapter->run_js_fn(), [&window, &state, page_adapter] {
    return window->exists() && state.page_alive.load() && !page_adapter->shutting_down();
  });
  dialogs.set_native([os, &window, &page_recovery](const DialogSpec& s) -> std::optional<int> {
    // Answered as its only button: the reloaded page shows it.
    if (page_recovery.shown_again_after_reload(s.message)) return 0;
    // Windows: the system's task dialog, centred on the window when it has one.
    if (os == Os::Windows)
      return show_system_dialog(
          {s.kind, s.title, s.message, s.buttons, s.icon, s.parent, s.error_box});
    return window->message_box(s.kind, s.title, s.message, s.buttons, s.icon);
  });

  // 12. A real unplug: the identity of one device must never be written into the next one.
  watcher->on_physical_disconnect.set([identifier] {
    identifier->clear_identity();
    identifier->stop();
  });

  // 13. Application icon.
  if (const auto icon = choose_app_icon(os, icon_path())) gui.set_icon(*icon);

  // 15. The GUI loop; the boot runs on its own thread once the loop is up.
  window->show();
  BootDeps boot;
  boot.state = &state;
  boot.log = hub.log_fn();
  boot.console = console_line;
  boot.wait_for_prefetch = [&prefetched] { prefetched.wait(); };
  boot.start_watcher = [watcher] { watcher->start(); };
  boot.sim = switches.sim;
  boot.fw_dir_override = fw_dir_override;
  boot.autodialog = switches.autodialog;
  boot.skip_download = switches.skip_download;
  boot.check_internet = [server] { return check_internet(server); };
  boot.error_box = [&dialogs, &window](const std::string& title, const std::string& message) {
    dialogs.error_box(title, message, window->native_window());
  };
  boot.message_box = [&dialogs, &window, logo](const std::string& title, const std::string& message,
                                               const std::vector<std::string>& buttons,
                                               const std::string& kind, bool with_icon) {
    return dialogs.message_box(title, message, buttons, with_icon ? logo : std::nullopt,
                               window->native_window(), kind);
  };
  boot.destroy_window = [&window] { window->destroy(); };
  boot.orvane_control_running = [&processes] {
    return detect_orvane_control({}, HolderSystem{processes});
  };
  boot.check_app_update = [server, app_version] {
    return check_app_update(server, app_version, ARCH_DIR);
  };
  boot.open_url = [](const std::string& url) { QtPageWindow::open_url(url); };
  boot.refresh_firmware = [&firmware](const LogFn& log) {
    firmware._refresh_catalog_and_latest(log);
  };
  boot.copy_passthrough = os == Os::Windows && IS_FROZEN;
  boot.firmwares_dir = firmwares_dir();
  boot.bundle_firmwares_dir = bundle_dir() / "firmwares";
  boot.fs = {[](const std::filesystem::path& p) { return std::filesystem::exists(p); },
             [](const std::filesystem::path& from, const std::filesystem::path& to) {
               std::filesystem::copy_file(from, to);
             }};
  const int status = gui.run([boot] { startup(boot); });
  // Detached threads (boot, page calls, timers) may still use the objects above: end here,
  // without running their destructors under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // The command line: nothing of the window is created.
  if (argc > 1 && std::string_view(argv[1]) == "--headless") {
    const int status = orvane::headless_main(argc, argv);
    // Report threads may still run: end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // ---- the unplug fault injection is armed here, before the watcher first lists ports.
  orvane::enable_if_requested();
  return orvane::run_main(argc, argv);
}
