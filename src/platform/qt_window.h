#pragma once
// The web-view window on Qt WebEngine: a frameless, fixed-size window showing the page, the
// bridge object the page calls, script evaluation from any thread, and the native fallback box.
// Free of Qt headers, so the composition root can use it next to the event channel's emit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_window.h"
#include "platform/page_host.h"
#include "platform/window_control.h"

namespace orvane {

// Serves one page call: method name and JSON array of arguments in, the answer object's text
// out. Runs on a thread of its own.
using BridgeHandler =
    std::function<std::string(const std::string& method, const std::string& args_json)>;

struct WindowOptions {
  std::string title;
  std::filesystem::path page;  // the page file (index.html)
  int width = 730;
  int height = 685;
  bool transparent = false;
  std::string background = "#0A0E1F";
  bool debug = false;  // opens the web inspector beside the window
  std::optional<std::filesystem::path> icon;
};

// The GUI application. Create it on the main thread before any window.
class QtGui {
 public:
  // Sets the web engine's environment; must run before the GUI application exists: software
  // drawing without GL unless QT_QUICK_BACKEND says otherwise, and, as root, where the engine's
  // sandbox cannot start, no sandbox (with a console note). Installs
  // filter_web_engine_report().
  static void prepare_environment(const std::function<void(const std::string&)>& console);

  QtGui(int& argc, char** argv);
  ~QtGui();
  QtGui(const QtGui&) = delete;
  QtGui& operator=(const QtGui&) = delete;

  // The application icon of every window.
  void set_icon(const std::filesystem::path& icon);
  // Runs the GUI loop on this thread; `startup` runs on a detached thread once the loop is up.
  // Returns when the loop ends (the window was destroyed).
  int run(std::function<void()> startup);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keeps the web engine's report of its graphics set-up at start-up (the "qt.webenginecontext"
// messages below warning level) and its failed try at a GL context (the window draws in
// software) off the console and app.log; every other message goes on to
// the handler installed before. Idempotent.
void filter_web_engine_report();

class QtPageWindow : public PageHost, public WindowControl {
 public:
  // Creates the window (not shown yet) on the GUI thread; `handler` serves the page's calls.
  QtPageWindow(const WindowOptions& options, BridgeHandler handler);
  ~QtPageWindow() override;
  QtPageWindow(const QtPageWindow&) = delete;
  QtPageWindow& operator=(const QtPageWindow&) = delete;

  // Hooks, set before show(); they run on the GUI thread.
  void on_load_finished(std::function<void(bool ok)> hook);
  void on_shown(std::function<void()> hook);
  // The window manager asks to close the window (Alt+F4, the taskbar): the window stays, and
  // the hook decides. Without a hook the window closes as usual.
  void on_close_requested(std::function<void()> hook);
  // The page's renderer process ended while the window exists: `status` says how ("crashed",
  // "was killed", "ended abnormally", "ended"), `exit_code` is the process's status. Scripts
  // handed over from then on wait for the next load.
  void on_render_process_gone(std::function<void(const std::string& status, int exit_code)> hook);
  void show();

  bool exists() const override;
  // Any thread. Scripts reach the page in call order; ones handed over before the page has
  // finished loading run once it has.
  bool eval_js(const std::string& code) override;
  // Any thread.
  void destroy() override;
  void minimize() override;
  // Loads the page again. Any thread.
  void reload();
  // Hands the window to the window system's interactive move, while the mouse button that
  // began it is still down. Any thread; `note` hears of a refusal.
  void start_system_move(std::function<void(const std::string&)> note) override;
  // The native window once shown, else null.
  NativeWindow native_window() const override;

  // A native box on the GUI thread with the given buttons; blocks the calling thread until it
  // is answered. The chosen button's index, or none when it was closed without a choice.
  // Throws when there is no GUI application.
  std::optional<int> message_box(const std::string& kind, const std::string& title,
                                 const std::string& message,
                                 const std::vector<std::string>& buttons,
                                 const std::optional<std::filesystem::path>& icon);

  // The platform's folder chooser (one folder), shown by the GUI thread over the window while
  // the calling thread waits: the chosen folder, or none when cancelled. Throws when there is
  // no GUI application.
  std::optional<std::filesystem::path> choose_folder(const std::string& title);

  // Opens an address in the user's default web browser, from the GUI thread; any thread may
  // ask. Throws when there is no GUI application or the system refused.
  void open_url(const std::string& url) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
