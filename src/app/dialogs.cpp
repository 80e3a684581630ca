/*
 * Shows a dialog in the page through its `__nativeDialog` hook and falls back to a native box when
 * the page cannot take it. html_ask files a pending record under a new serial id, runs the script
 * and blocks until one of three things happens: on_html_result answers, release_pending bumps the
 * release counter, or the liveness check fails. bind_mutex_ guards the bound callbacks,
 * html_pending_lock_ guards the records and the counters, and html_one_at_a_time_ lets one page
 * dialog show at a time. message_box and error_box map the outcomes to a boolean or to the native
 * fallback.
 */
#include "app/dialogs.h"

#include <stdexcept>
#include <utility>

namespace orvane {

std::string dialog_spec_json(const std::string& id, const std::string& kind,
                             const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons) {
  Json spec = {
      {"id", id}, {"kind", kind}, {"title", title}, {"message", message}, {"buttons", buttons}};
  // The dump escapes non-ASCII and replaces invalid UTF-8 instead of throwing, so the spec embeds
  // as a plain ASCII object literal in the script.
  return spec.dump(-1, ' ', true, Json::error_handler_t::replace);
}

NativeBoxFn system_or_toolkit_box(SystemAlertFn alert, NativeBoxFn toolkit_box) {
  if (!alert) return toolkit_box;
  // With a system alert, the spec becomes an error alert or a message alert; otherwise the
  // toolkit's box is used unchanged.
  return [alert = std::move(alert)](const DialogSpec& s) {
    return alert(s.error_box ? error_alert(s.title, s.message)
                             : message_alert(s.kind, s.title, s.message, s.buttons, s.icon),
                 s.parent);
  };
}

Dialogs::Dialogs(std::string platform_name, Timing timing)
    : platform_name_(std::move(platform_name)), timing_(timing) {}

void Dialogs::bind_html(RunJsFn run_js, std::function<bool()> ui_alive) {
  std::lock_guard lk(bind_mutex_);
  html_run_js_ = std::move(run_js);
  html_ui_alive_ = std::move(ui_alive);
}

void Dialogs::set_native(NativeBoxFn native) {
  std::lock_guard lk(bind_mutex_);
  native_ = std::move(native);
}

bool Dialogs::alive() const {
  std::function<bool()> f;
  {
    // The check is copied under the lock and called outside it, so a slow check does not block
    // binding; a check that throws counts as a dead page.
    std::lock_guard lk(bind_mutex_);
    f = html_ui_alive_;
  }
  if (!f) return false;
  try {
    return f();
  } catch (...) {
    return false;
  }
}

std::size_t Dialogs::pending_count() const {
  std::lock_guard lk(html_pending_lock_);
  return html_pending_.size();
}

Dialogs::AskResult Dialogs::html_ask(const std::string& kind, const std::string& title,
                                     const std::string& message,
                                     const std::vector<std::string>& buttons) {
  RunJsFn run_js;
  {
    std::lock_guard lk(bind_mutex_);
    run_js = html_run_js_;
  }
  if (!run_js || !alive()) return {};

  auto record = std::make_shared<Pending>();
  std::string id;
  unsigned long long released_at_ask = 0;
  {
    std::lock_guard lk(html_pending_lock_);
    id = std::to_string(++html_serial_);
    html_pending_[id] = record;
    // This snapshot of the release counter lets the wait tell whether any release happened after
    // this dialog was asked.
    released_at_ask = released_;
  }
  auto page_died = [&] {
    std::lock_guard lk(html_pending_lock_);
    return released_ != released_at_ask;
  };
  auto forget = [&] {
    std::lock_guard lk(html_pending_lock_);
    html_pending_.erase(id);
  };

  std::string script;
  try {
    script = "window.__nativeDialog && window.__nativeDialog.show(" +
             dialog_spec_json(id, kind, title, message, buttons) + ")";
  } catch (...) {
    forget();
    return {};
  }

  // Held until the answer arrives, so a second page dialog waits behind the one on screen.
  std::lock_guard one(html_one_at_a_time_);
  // The page may have gone away while an earlier dialog was on screen.
  if (page_died()) {
    forget();
    return {};
  }
  if (!alive()) {
    forget();
    // A page that is bound but not alive gives Abandoned, which message_box turns into false
    // without a native box.
    return {AskOutcome::Abandoned, -1};
  }
  try {
    run_js(script);
  } catch (...) {
    forget();
    return {};
  }
  std::unique_lock lk(html_pending_lock_);
  // No time limit while the page lives; once it is gone nobody can answer any more (a script
  // that never reached the page, or a window destroyed under an open dialog).
  auto done = [&] { return record->answered || released_ != released_at_ask; };
  while (!done()) {
    // On each poll timeout the lock is dropped while alive() runs, because on_html_result and
    // release_pending need this lock to make progress.
    if (pending_cv_.wait_for(lk, timing_.liveness_poll, done)) break;
    lk.unlock();
    const bool still_alive = alive();
    lk.lock();
    if (!still_alive && !done()) break;
  }
  AskResult result{AskOutcome::Abandoned, -1};
  // Example: the user clicks the second button, so index 1 gives {Answered, 1} and message_box
  // returns false. A release gives Unavailable, and a page that stops being alive gives Abandoned.
  if (record->answered)
    result = {AskOutcome::Answered, record->index};
  else if (released_ != released_at_ask)
    result = {AskOutcome::Unavailable, -1};
  // The record is erased on every return path, so pending_count falls back once the dialog ends.
  html_pending_.erase(id);
  return result;
}

void Dialogs::on_html_result(const std::string& dialog_id, int button_index) {
  std::lock_guard lk(html_pending_lock_);
  auto it = html_pending_.find(dialog_id);
  // Unknown ids and second answers for the same dialog are dropped; the first answer wins.
  if (it == html_pending_.end() || it->second->answered) return;
  it->second->index = button_index;
  it->second->answered = true;
  pending_cv_.notify_all();
}

void Dialogs::release_pending() {
  std::lock_guard lk(html_pending_lock_);
  // A counter rather than a flag lets each waiting ask compare against its own snapshot;
  // notify_all wakes every waiter to check it.
  ++released_;
  pending_cv_.notify_all();
}

std::optional<int> Dialogs::native_box(const DialogSpec& spec) {
  NativeBoxFn native;
  {
    std::lock_guard lk(bind_mutex_);
    native = native_;
  }
  if (!native) throw std::runtime_error("dialogs non supporté sur " + platform_name_);
  return native(spec);
}

bool Dialogs::message_box(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons,
                          const std::optional<std::filesystem::path>& icon, const void* parent,
                          const std::string& kind) {
  // Returns true only for the first button. Only an Unavailable outcome falls back to the native
  // box, which may return no choice and then counts as false.
  if (buttons.empty()) throw std::invalid_argument("message_box needs at least one button");
  const std::string k = kind.empty() ? "info" : kind;
  const AskResult asked = html_ask(k, title, message, buttons);
  if (asked.outcome == AskOutcome::Answered) return asked.index == 0;
  if (asked.outcome == AskOutcome::Abandoned) return false;
  const auto chosen = native_box(DialogSpec{k, title, message, buttons, icon, parent, false});
  return chosen.has_value() && *chosen == 0;
}

void Dialogs::error_box(const std::string& title, const std::string& message, const void* parent) {
  const AskResult asked = html_ask("error", title, message, {"OK"});
  // An answered or abandoned page dialog ends here; only an unavailable page gets the native error
  // box.
  if (asked.outcome != AskOutcome::Unavailable) return;
  native_box(DialogSpec{"error", title, message, {"OK"}, std::nullopt, parent, true});
}

}  // namespace orvane
