/*
 * Fans each log line and event out through one shared Impl, held by the hub and by every function
 * from emit_fn and log_fn, so those functions keep working after the hub is gone. Observers sit in
 * a list that is never changed once published: add copies it, appends and publishes the copy. emit
 * and log_line take a snapshot of the list and call observers without holding any lock. log_line
 * echoes to standard output when tee is on, writes to the session log with its prefix, then tells
 * each observer.
 */
#include "session/event_hub.h"

#include <cstdio>
#include <exception>

#include "platform/platform_info.h"
#include "session/paths.h"

namespace orvane {

struct EventHub::Impl {
  Impl(std::string version, bool tee_on) : app_version(std::move(version)), tee(tee_on) {}

  const std::string app_version;
  const bool tee;

  // Observers are read far more often than added: each call takes the current list whole.
  mutable std::mutex observers_m;
  // Copy-on-write: a snapshot from current() stays valid while add publishes a new list, and an
  // observer added during an emit is called only from the next emit or line on.
  std::shared_ptr<const std::vector<std::shared_ptr<EventObserver>>> observers =
      std::make_shared<std::vector<std::shared_ptr<EventObserver>>>();

  mutable std::mutex log_m;  // guards session_log (the writer serialises its own records)
  std::shared_ptr<SessionLog> session_log;
  std::string log_prefix;

  std::shared_ptr<const std::vector<std::shared_ptr<EventObserver>>> current() const {
    std::lock_guard lk(observers_m);
    return observers;
  }

  // observers_m is released before the loop, so an observer may itself call add or emit without
  // deadlocking on it.
  void emit(Event event, const JsonArgs& args) {
    for (const auto& o : *current()) o->on_event(event, args);
  }

  void log_line(const std::string& line) {
    if (tee) {
      const std::string out = "[UI] " + line + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    // The log and prefix are copied under log_m and written outside it; the shared_ptr copy keeps
    // the log alive even if share_session_log swaps it meanwhile.
    std::shared_ptr<SessionLog> log;
    std::string prefix;
    {
      std::lock_guard lk(log_m);
      log = session_log;
      prefix = log_prefix;
    }
    if (log)
      log->write(prefix + line);  // a failed write is skipped; the line still reaches the observers
    for (const auto& o : *current()) o->on_log(line);
  }
};

EventHub::EventHub(std::string app_version, bool tee)
    : impl_(std::make_shared<Impl>(std::move(app_version), tee)) {}

void EventHub::add(std::shared_ptr<EventObserver> observer) {
  std::lock_guard lk(impl_->observers_m);
  auto next = std::make_shared<std::vector<std::shared_ptr<EventObserver>>>(*impl_->observers);
  next->push_back(std::move(observer));
  impl_->observers = std::move(next);
}

void EventHub::emit(Event event, const JsonArgs& args) {
  impl_->emit(event, args);
}

void EventHub::log_line(const std::string& line) {
  impl_->log_line(line);
}

void EventHub::init_session_log(const std::filesystem::path& user_data_dir,
                                SessionLog::Limits limits) {
  std::lock_guard lk(impl_->log_m);
  // A second call keeps the log already set, including one from share_session_log; a null from a
  // failed open leaves the slot empty, so a later call tries again.
  if (impl_->session_log) return;
  impl_->session_log = open_session_log(user_data_dir, impl_->app_version, limits);
}

std::shared_ptr<SessionLog> EventHub::open_session_log(const std::filesystem::path& user_data_dir,
                                                       const std::string& app_version,
                                                       SessionLog::Limits limits) {
  // Any exception from making the folder or opening the file is reported once and turned into
  // null, and the session then runs without a log.
  try {
    std::filesystem::path dir = user_data_dir / "logs";
    std::filesystem::create_directories(dir);
    auto log = std::make_shared<SessionLog>(dir / "updater.log", limits);
    log->write("──────── session start · app v" + app_version + " · " + os_description() +
               " · arch=" + ARCH_DIR + " · bossac=" + bossac_path().string() + " ────────");
    return log;
  } catch (const std::exception& e) {
    const std::string out = std::string("(session log init failed: ") + e.what() + " )\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return nullptr;
  }
}

// Replaces whatever log the hub had, unlike init_session_log; a null log stops session-log writes
// while the echo and the observers go on.
void EventHub::share_session_log(std::shared_ptr<SessionLog> log, std::string prefix) {
  std::lock_guard lk(impl_->log_m);
  impl_->session_log = std::move(log);
  impl_->log_prefix = std::move(prefix);
}

bool EventHub::has_session_log() const {
  std::lock_guard lk(impl_->log_m);
  return impl_->session_log != nullptr;
}

EmitFn EventHub::emit_fn() {
  // Captures the shared Impl rather than this, so the function stays valid after the hub is
  // destroyed.
  return [impl = impl_](Event event, const JsonArgs& args) { impl->emit(event, args); };
}

LogFn EventHub::log_fn() {
  return [impl = impl_](const std::string& line) { impl->log_line(line); };
}

}  // namespace orvane
