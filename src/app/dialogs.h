#pragma once
// The two blocking dialog calls of the program. The page draws the dialog in its own look when
// it can (window up, handshake done, not closing); otherwise the platform's native box is used.
// Callers wait on their own thread; never call these from the GUI thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "platform/macos_rules.h"

namespace orvane {

// Everything a platform box needs to show one dialog.
struct DialogSpec {
  std::string kind = "info";  // "info", "confirm", "critical", "error" or "success"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::optional<std::filesystem::path> icon;
  const void* parent = nullptr;  // the native window, when there is one
  bool error_box = false;        // asked by error_box (the kind alone does not tell)
};

// Shows a native box and blocks until it is answered: the chosen button's index, or none when
// it was closed without a choice. Throws when no box can be shown.
using NativeBoxFn = std::function<std::optional<int>(const DialogSpec& spec)>;

// The system's own alert (platform/native_window.h: show_alert); null where there is none.
using SystemAlertFn = std::function<std::optional<int>(const AlertPlan& plan, const void* parent)>;

// The native box: the system's alert where the platform has one (macOS: an error box in the
// critical style with its single "OK" and no icon of ours; a question in the critical style only
// for kind "critical"), otherwise `toolkit_box`.
NativeBoxFn system_or_toolkit_box(SystemAlertFn alert, NativeBoxFn toolkit_box);

struct DialogTiming {
  // How often a caller waiting for the page checks that the page is still there.
  std::chrono::milliseconds liveness_poll{250};
};

class Dialogs {
 public:
  using Timing = DialogTiming;

  explicit Dialogs(std::string platform_name, Timing timing = {});

  // Binds the in-page dialogs: run_js evaluates a script in the page; ui_alive is true while
  // the window exists, the page has answered the handshake and the program is not closing.
  void bind_html(RunJsFn run_js, std::function<bool()> ui_alive);
  // The platform's box, used when the page cannot show a dialog.
  void set_native(NativeBoxFn native);

  // True when the first button was chosen. A dialog that was sent to the page is answered
  // false ("closed") when the page goes away before answering: the program is closing, and a
  // native box would only flash before the process ends.
  bool message_box(const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons,
                   const std::optional<std::filesystem::path>& icon = std::nullopt,
                   const void* parent = nullptr, const std::string& kind = "info");
  void error_box(const std::string& title, const std::string& message,
                 const void* parent = nullptr);

  // The page's answer for one dialog; an id no caller waits for is ignored.
  void on_html_result(const std::string& dialog_id, int button_index);
  // The page died (its renderer process ended): nobody can answer what it showed. Every caller
  // waiting for an in-page answer, or for its turn, is released to the native box.
  void release_pending();

  enum class AskOutcome { Answered, Unavailable, Abandoned };
  struct AskResult {
    AskOutcome outcome = AskOutcome::Unavailable;
    int index = -1;
  };
  // The in-page dialog: Unavailable when the page cannot show it (nothing was sent, or the
  // page died before answering: release_pending), Abandoned when the page went away while the
  // caller waited (closing).
  AskResult html_ask(const std::string& kind, const std::string& title, const std::string& message,
                     const std::vector<std::string>& buttons);

  // Dialogs currently waiting for an answer (for tests and diagnostics).
  std::size_t pending_count() const;

 private:
  struct Pending {
    bool answered = false;
    int index = -1;
  };
  bool alive() const;
  std::optional<int> native_box(const DialogSpec& spec);

  const std::string platform_name_;
  const Timing timing_;

  mutable std::mutex bind_mutex_;
  RunJsFn html_run_js_;
  std::function<bool()> html_ui_alive_;
  NativeBoxFn native_;

  mutable std::mutex html_pending_lock_;
  std::condition_variable pending_cv_;
  std::map<std::string, std::shared_ptr<Pending>> html_pending_;
  unsigned long long html_serial_ = 0;  // under html_pending_lock_
  // Counts release_pending() calls; under html_pending_lock_.
  unsigned long long released_ = 0;
  std::mutex html_one_at_a_time_;
};

// The dialog description sent to the page: {"id","kind","title","message","buttons"}, with
// non-ASCII characters escaped.
std::string dialog_spec_json(const std::string& id, const std::string& kind,
                             const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons);

}  // namespace orvane
