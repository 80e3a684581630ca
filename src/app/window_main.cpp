// The window front-end: puts the window together around a Session in a fixed order and hands
// the main thread to the GUI loop. Everything slow runs on threads of its own; the boot runs on
// one once the loop is up.
#include "app/window_main.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/api.h"
#include "app/automation.h"
#include "app/boot.h"
#include "app/cli.h"
#include "app/console_redirect.h"
#include "app/dialogs.h"
#include "app/firmware_prefetch.h"
#include "app/native_integration.h"
#include "app/page_adapter.h"
#include "app/page_recovery.h"
#include "platform/crash_handler.h"
#include "platform/native_window.h"
#include "platform/platform_info.h"
#include "platform/qt_window.h"
#include "platform/system_dialog.h"
#include "platform/unplug_sim.h"
#include "server/services.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/switches.h"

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

}  // namespace

int window_main(int argc, char** argv) {
  // The unplug fault injection is armed here, before the watcher first lists ports.
  enable_if_requested(console_line);
  const Os os = host_info().os;
  const Switches switches = read_switches(console_line);
  const std::string app_version = switches.app_version;
  // Created once the session is up; the firmware picker's folder chooser asks it.
  std::unique_ptr<QtPageWindow> window;

  // 1. Crash trace file and fatal-signal handler.
  install_crash_handler(user_data_dir() / "logs");
  // 2. Application name in the macOS menu bar.
  rename_app_mac(os, native_window_api(), console_line);
  // 3. Command line.
  const CommandLine cli = parse_command_line(argc, argv, std::cout, std::cerr);
  if (cli.exit_code) return *cli.exit_code;
  // 4. The packaged application has no terminal.
  if (IS_FROZEN) redirect_console_to_app_log(user_data_dir());
  // 5. Transparency and display preparation.
  const bool transparent =
      prepare_display(os, switches.transparent, native_window_api(), console_line);

  // 6. The session: the session log, and the watcher (in simulation the simulated device and
  // its watcher), the identification, the firmware selection and picker and the update launcher.
  // Nothing runs until the boot starts the watcher.
  SessionOptions session_options;
  session_options.switches = switches;
  session_options.tee = switches.tee;
  session_options.user_data = user_data_dir();
  session_options.console = console_line;
  session_options.choose_folder = [&window] { return window->choose_folder("Firmware folder"); };
  session_options.window_exists = [&window] { return window && window->exists(); };
  Session session(std::move(session_options));
  EventHub& hub = session.hub();
  AppState& state = session.state();
  Watcher& watcher = session.watcher();
  FirmwarePicker& firmware = session.picker();
  // Copies: reports run on threads of their own.
  const ServerContext server = session.server();
  const std::function<bool()> companion_running = [&session] { return session.detect_companion(); };

  // 7. The core's events and lines: the page and the test automation are its observers.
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
  Dialogs dialogs(platform_name(os));

  // 8. The toolkit.
  QtGui::prepare_environment(console_line);
  QtGui gui(argc, argv);

  // 9. What interrupted downloads left is cleared before anything can fetch. Firmware choices
  // are read at start (on Windows at the page's first ask), on a thread of their own: the window
  // opens at once, and the page's firmware commands and the boot wait for the indexes.
  firmware.clean_firmware_folder();
  Gate prefetched;
  if (os != Os::Windows) {
    start_prefetch([&firmware] { firmware.prefetch_at_start(); }, prefetched);
  } else {
    prefetched.set();
  }
  AfterPrefetch page_firmware(firmware, prefetched);
  const std::optional<std::filesystem::path> logo =
      std::filesystem::exists(icon_path()) ? std::optional(icon_path()) : std::nullopt;

  // 10. The window, with the page's command interface. The page calls in only once the GUI loop
  // runs, after the commands are in place.
  std::optional<Api> api;
  WindowOptions options;
  options.title = "Orvane Updater " + app_version;
  options.page = ui_path();
  options.transparent = transparent;
  options.debug = cli.debug;
  window = std::make_unique<QtPageWindow>(
      options, [&api](const std::string& method, const std::string& args_json) {
        return bridge_call(*api, method, args_json);
      });

  ApiDeps deps;
  deps.emit = hub.emit_fn();
  deps.log = hub.log_fn();
  deps.console = console_line;
  deps.state = &state;
  deps.dialogs = &dialogs;
  deps.firmware = &page_firmware;
  deps.watcher = &watcher;
  deps.identifier = &session.identifier();
  deps.updates = &session.launcher();
  deps.shut_down = [page_adapter] { page_adapter->shut_down(); };
  deps.window = window.get();
  deps.icon = logo;
  deps.autodialog = switches.autodialog;
  deps.send_log = [server](const std::string& log_content, const std::string& serial) {
    save_log(server, serial, log_content);
  };
  // The command's wrapper notes a failed detection and counts it as "not running".
  deps.orvane_control_running = companion_running;
  api.emplace(deps);
  page_adapter->set_page(window.get());

  // 11. Page and window hooks.
  if (transparent)
    window->on_load_finished([page_adapter](bool) { page_adapter->make_transparent(); });
  window->on_shown([os, &window] {
    on_window_shown(os, native_window_api(), window->native_window(), console_line);
  });
  // The window manager's close (Alt+F4, the taskbar) is the page's ✕: the quit question during
  // an update, then the end of the process. Off the GUI thread, since the question blocks.
  window->on_close_requested([&api] {
    // Detached: the question may stay open until the process ends, and the close ends the
    // process under it.
    std::thread([&api] {
      try {
        api->close_window();
      } catch (const std::exception& e) {
        console_line(std::string("(close skipped: ") + e.what() + " )");
      }
    }).detach();
  });
  PageRecovery page_recovery(
      {hub.log_fn(), &state, [&dialogs] { dialogs.release_pending(); },
       [&window] { window->reload(); },
       [&watcher] {
         // Paused during an update; the end of the update announces it.
         if (!watcher.is_updating.load()) watcher.detected_port.set(std::nullopt);
       },
       [&dialogs, &window, &api] {
         // The frameless window has no close button of its own left. Detached: the box may
         // stay open until the process ends.
         std::thread([&dialogs, &window, &api] {
           try {
             if (dialogs.message_box(PAGE_GONE_TITLE, PAGE_GONE_MESSAGE, {"Close"}, std::nullopt,
                                     window->native_window(), "error"))
               api->close_window();
           } catch (const std::exception& e) {
             console_line(std::string("(page failure box skipped: ") + e.what() + " )");
           }
         }).detach();
       }});
  window->on_render_process_gone([&page_recovery](const std::string& status, int exit_code) {
    page_recovery.on_renderer_gone(status, exit_code);
  });

  // 12. In-page dialogs, and the native box when the page cannot show one. The page counts from
  // its handshake until its renderer process dies. macOS asks with its own alerts only.
  if (os != Os::Mac) {
    dialogs.bind_html(page_adapter->run_js_fn(), [&window, &state, page_adapter] {
      return window->exists() && state.page_alive.load() && !page_adapter->shutting_down();
    });
  }
  dialogs.set_native(system_or_toolkit_box(
      native_window_api().show_alert,
      [os, &window, &page_recovery](const DialogSpec& s) -> std::optional<int> {
        // Answered as its only button: the reloaded page shows it.
        if (page_recovery.shown_again_after_reload(s.message)) return 0;
        // Windows: the system's task dialog, centred on the window when it has one.
        if (os == Os::Windows)
          return show_system_dialog(
              {s.kind, s.title, s.message, s.buttons, s.icon, s.parent, s.error_box});
        return window->message_box(s.kind, s.title, s.message, s.buttons, s.icon);
      }));

  // 13. Application icon.
  if (const auto icon = choose_app_icon(os, icon_path())) gui.set_icon(*icon);

  // 14. The GUI loop; the boot runs on its own thread once the loop is up.
  window->show();
  BootDeps boot;
  boot.state = &state;
  boot.log = hub.log_fn();
  boot.console = console_line;
  boot.wait_for_prefetch = [&prefetched] { prefetched.wait(); };
  boot.start_watcher = [&watcher] { watcher.start(); };
  boot.sim = switches.sim;
  boot.fw_dir_override = session.fw_dir_override();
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
  boot.window = window.get();
  boot.orvane_control_running = companion_running;
  boot.check_app_update = [server, app_version] {
    return check_app_update(server, app_version, ARCH_DIR);
  };
  boot.refresh_firmware = [&firmware](const LogFn& log) {
    firmware.refresh_catalog_and_latest(log);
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

}  // namespace orvane
