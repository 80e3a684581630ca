#include "app/event_channel.h"

#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include "app/paths.h"
#include "common/env.h"
#include "common/text.h"
#include "platform/platform_info.h"

namespace orvane {

namespace {

// Non-ASCII as \u escapes (surrogate pairs beyond the BMP); invalid UTF-8 bytes become U+FFFD
// rather than aborting the event.
std::string to_js(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// One script for a batch of console lines (each already in JSON): every line still reaches the
// page's dispatcher as its own log-line event, in order.
std::string batch_script(const std::deque<std::string>& lines, std::size_t count) {
  std::size_t size = 64;
  for (std::size_t i = 0; i < count; ++i) size += lines[i].size() + 1;
  std::string script;
  script.reserve(size);
  script += "for (const l of [";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) script += ',';
    script += lines[i];
  }
  script += "]) window.__dispatch(\"log-line\", l)";
  return script;
}

void print_line(const std::string& text) {
  std::string out = text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Whole number with optional sign and surrounding blanks; nullopt for anything else.
std::optional<long long> parse_whole(const std::string& text) {
  std::string_view t = trim_view(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long long v = 0;
  const char* const end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, v);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return t.front() == '-' ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Switches read_switches() {
  Switches sw;
  sw.app_version = env_or("ORVANE_APP_VERSION", "3.3.0");
  long long stress_n = 0;
  if (env_is_set("ORVANE_STRESS_N")) {
    std::string raw = *env_get("ORVANE_STRESS_N");
    if (auto n = parse_whole(raw)) {
      stress_n = *n;
    } else {
      print_line("(ORVANE_STRESS_N ignored: '" + raw + "' is not a whole number )");
    }
  }
  bool autostart = env_or("ORVANE_AUTOSTART", "") == "1";
  if (stress_n > 0) {
    sw.autostart_target = stress_n > INT_MAX ? INT_MAX : static_cast<int>(stress_n);
  } else if (autostart) {
    sw.autostart_target = 1;
  }
  sw.tee = env_is_set("ORVANE_TEE") || autostart || stress_n != 0;
  sw.sim_sn = env_or("ORVANE_SIM_SN", "1234");
  std::string dialog = env_or("ORVANE_AUTODIALOG", "");
  sw.autodialog = (dialog == "ok" || dialog == "cancel") ? dialog : "";
  sw.sim = env_is_set("ORVANE_SIM");
  sw.skip_download = env_or("ORVANE_SKIP_DOWNLOAD", "") == "1";
  sw.transparent = env_or("ORVANE_TRANSPARENT", "") == "1";
  return sw;
}

struct EventChannel::Impl : std::enable_shared_from_this<EventChannel::Impl> {
  Impl(Switches s, Timing t) : sw(std::move(s)), timing(t) {}

  const Switches sw;
  const Timing timing;

  std::mutex js_lock;  // one script evaluation at a time; also guards page
  std::atomic<PageHost*> page{nullptr};
  std::atomic<bool> shutting_down{false};

  // Console lines (as JSON) waiting for the page. Taken only under js_lock when a batch is sent,
  // so lock order is js_lock, then pending_mu.
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  std::deque<std::string> pending;
  bool flusher_stop = false;
  std::thread flusher;

  mutable std::mutex log_mu;  // guards session_log (the writer serialises its own records)
  std::shared_ptr<SessionLog> session_log;

  mutable std::mutex arm_lock;  // guards armed and updates_done together
  bool armed = false;
  int updates_done = 0;

  // Pending automation timers wait on this; closing the channel wakes and cancels them.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool closed = false;

  // Evaluates one script under js_lock; false when nothing was (or could be) evaluated.
  bool eval_locked(const std::string& code) {
    PageHost* p = page.load();
    if (shutting_down.load() || p == nullptr) return false;
    try {
      return p->exists() && p->eval_js(code);
    } catch (const std::exception&) {
      return false;
    }
  }

  // Sends one batch of waiting lines; false when none was waiting. Caller holds js_lock.
  bool send_batch_locked() {
    std::string script;
    {
      std::lock_guard lk(pending_mu);
      if (pending.empty()) return false;
      std::size_t count = 0;
      std::size_t bytes = 0;
      while (count < pending.size() && count < timing.log_batch_lines &&
             (count == 0 || bytes + pending[count].size() <= timing.log_batch_bytes)) {
        bytes += pending[count].size();
        ++count;
      }
      script = batch_script(pending, count);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    }
    eval_locked(script);  // a batch the page cannot take is dropped, like any script
    return true;
  }

  // Sends every waiting line, in batches. Caller holds js_lock.
  void send_all_locked() {
    while (send_batch_locked()) {
    }
  }

  // Paces the waiting lines: at most one batch per frame, the first one at once after a pause.
  void flusher_loop() {
    auto last = std::chrono::steady_clock::now() - timing.log_frame;
    std::unique_lock lk(pending_mu);
    for (;;) {
      pending_cv.wait(lk, [&] { return flusher_stop || !pending.empty(); });
      if (pending_cv.wait_until(lk, last + timing.log_frame, [&] { return flusher_stop; })) return;
      if (pending.empty()) continue;  // an event has sent them meanwhile
      lk.unlock();
      {
        std::lock_guard js(js_lock);
        send_batch_locked();
      }
      last = std::chrono::steady_clock::now();
      lk.lock();
    }
  }

  void run_js(const std::string& code) {
    if (shutting_down.load() || page.load() == nullptr) return;
    std::lock_guard lk(js_lock);
    send_all_locked();
    eval_locked(code);
  }

  void emit(const std::string& event, const JsonArgs& args) {
    if (shutting_down.load() || page.load() == nullptr) return;
    std::string joined = to_js(Json(event));
    for (const Json& a : args) joined += ", " + to_js(a);
    const std::string mode =
        (args.size() >= 2 && args[1].is_string()) ? args[1].get<std::string>() : std::string();
    {
      std::lock_guard lk(js_lock);
      send_all_locked();
      if (!eval_locked("window.__dispatch(" + joined + ")")) return;
      // Auto-connect: the page's own Connect handler starts identification, as a click would.
      if (event == "device-found" && mode == "normal" &&
          !eval_locked("document.getElementById('connectBtn').click()")) {
        return;
      }
    }
    if (event == "device-ready" || event == "device-already-todate" ||
        event == "device-ready-factoryreset") {
      arm_autostart(std::nullopt);
    } else if (event == "device-found" && (mode == "stuck" || mode == "boot")) {
      arm_autostart(sw.sim_sn);
    }
  }

  void log_line(const std::string& line) {
    if (sw.tee) print_line("[UI] " + line);
    std::shared_ptr<SessionLog> log;
    {
      std::lock_guard lk(log_mu);
      log = session_log;
    }
    if (log) log->write(line);  // a failed write is skipped; the line still reaches the page
    const std::string_view shown = trim_view(line);
    if (shown.starts_with("[CTX]") || shown.starts_with("[INFO-i]")) return;
    if (shutting_down.load() || page.load() == nullptr) return;
    std::string json = to_js(Json(line));
    bool was_empty = false;
    {
      std::lock_guard lk(pending_mu);
      was_empty = pending.empty();
      pending.push_back(std::move(json));
    }
    if (was_empty) pending_cv.notify_one();
  }

  void arm_autostart(const std::optional<std::string>& fill_sn) {
    int n = 0;
    {
      std::lock_guard lk(arm_lock);
      if (armed || updates_done >= sw.autostart_target) return;
      armed = true;
      n = updates_done + 1;
    }
    log_line("[STRESS] >>> update " + std::to_string(n) + "/" +
             std::to_string(sw.autostart_target));
    std::string script;
    if (fill_sn)
      script = "document.getElementById('extraInput').value=" + to_js(Json(*fill_sn)) + ";";
    script += "document.getElementById('startBtn').click()";
    start_timer(std::move(script));
  }

  // A one-shot timer that never keeps the process alive and ends early when the channel closes.
  void start_timer(std::string script) {
    std::shared_ptr<Impl> self = shared_from_this();
    try {
      std::thread([self, script = std::move(script)] {
        {
          std::unique_lock lk(self->timer_mu);
          if (self->timer_cv.wait_for(lk, self->timing.autostart_delay,
                                      [&] { return self->closed; })) {
            return;
          }
        }
        self->run_js(script);
      }).detach();
    } catch (const std::system_error& e) {
      print_line(std::string("[ERROR] automation timer not started: ") + e.what());
      std::lock_guard lk(arm_lock);
      armed = false;  // let the next readiness event try again
    }
  }

  void note_update_done() {
    int done = 0;
    {
      std::lock_guard lk(arm_lock);
      done = ++updates_done;
      armed = false;
    }
    if (sw.autostart_target != 0) {
      log_line("[STRESS] <<< update " + std::to_string(done) + "/" +
               std::to_string(sw.autostart_target) + " terminé");
    }
  }
};

EventChannel::EventChannel(Switches sw, Timing timing)
    : impl_(std::make_shared<Impl>(std::move(sw), timing)) {
  impl_->flusher = std::thread([impl = impl_.get()] { impl->flusher_loop(); });
}

EventChannel::~EventChannel() {
  {
    std::lock_guard lk(impl_->timer_mu);
    impl_->closed = true;
  }
  impl_->timer_cv.notify_all();
  {
    std::lock_guard lk(impl_->pending_mu);
    impl_->flusher_stop = true;
  }
  impl_->pending_cv.notify_all();
  impl_->flusher.join();
  std::lock_guard lk(impl_->js_lock);
  impl_->send_all_locked();
  impl_->page.store(nullptr);
}

void EventChannel::set_page(PageHost* page) {
  std::lock_guard lk(impl_->js_lock);
  impl_->page.store(page);
}

void EventChannel::emit(const std::string& event, const JsonArgs& args) {
  impl_->emit(event, args);
}
void EventChannel::run_js(const std::string& code) {
  impl_->run_js(code);
}
void EventChannel::log_line(const std::string& line) {
  impl_->log_line(line);
}

void EventChannel::init_session_log(const std::filesystem::path& user_data_dir,
                                    SessionLog::Limits limits) {
  std::lock_guard lk(impl_->log_mu);
  if (impl_->session_log) return;
  try {
    std::filesystem::path dir = user_data_dir / "logs";
    std::filesystem::create_directories(dir);
    auto log = std::make_shared<SessionLog>(dir / "updater.log", limits);
    log->write("──────── session start · app v" + impl_->sw.app_version + " · " + os_description() +
               " · arch=" + ARCH_DIR + " · bossac=" + bossac_path().string() + " ────────");
    impl_->session_log = std::move(log);
  } catch (const std::exception& e) {
    print_line(std::string("(session log init failed: ") + e.what() + " )");
  }
}

bool EventChannel::has_session_log() const {
  std::lock_guard lk(impl_->log_mu);
  return impl_->session_log != nullptr;
}

void EventChannel::shut_down() {
  std::lock_guard lk(impl_->js_lock);
  impl_->send_all_locked();  // lines logged before closing began still reach the page
  impl_->shutting_down.store(true);
}
bool EventChannel::shutting_down() const {
  return impl_->shutting_down.load();
}

void EventChannel::note_update_done() {
  impl_->note_update_done();
}

int EventChannel::updates_done() const {
  std::lock_guard lk(impl_->arm_lock);
  return impl_->updates_done;
}

bool EventChannel::armed() const {
  std::lock_guard lk(impl_->arm_lock);
  return impl_->armed;
}

const Switches& EventChannel::switches() const {
  return impl_->sw;
}

EmitFn EventChannel::emit_fn() {
  return
      [impl = impl_](const std::string& event, const JsonArgs& args) { impl->emit(event, args); };
}
LogFn EventChannel::log_fn() {
  return [impl = impl_](const std::string& line) { impl->log_line(line); };
}
RunJsFn EventChannel::run_js_fn() {
  return [impl = impl_](const std::string& code) { impl->run_js(code); };
}

void EventChannel::arm_autostart(const std::optional<std::string>& fill_sn) {
  impl_->arm_autostart(fill_sn);
}

}  // namespace orvane
