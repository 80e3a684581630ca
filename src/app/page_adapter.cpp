#include "app/page_adapter.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/text.h"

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

constexpr const char* CONNECT_CLICK = "document.getElementById('connectBtn').click()";

}  // namespace

struct PageAdapter::Impl {
  explicit Impl(Timing t) : timing(t) {}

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

  // Sends the waiting lines, then each script in turn while the page takes them; false when
  // one was not taken (the rest are not sent).
  bool send(std::initializer_list<std::string> scripts) {
    if (shutting_down.load() || page.load() == nullptr) return false;
    std::lock_guard lk(js_lock);
    send_all_locked();
    for (const std::string& s : scripts)
      if (!eval_locked(s)) return false;
    return true;
  }

  void on_event(Event event, const JsonArgs& args) {
    if (event == Event::IdentificationEnded) {
      send({CONNECT_BUTTON_REARM_JS});
      return;
    }
    if (!is_page_event(event)) return;
    std::string joined = to_js(Json(event_name(event)));
    for (const Json& a : args) joined += ", " + to_js(a);
    const std::string dispatch = "window.__dispatch(" + joined + ")";
    // Auto-connect: the page's own Connect handler starts identification, as a click would.
    const bool normal = event == Event::DeviceFound && args.size() >= 2 && args[1].is_string() &&
                        args[1].get<std::string>() == "normal";
    if (normal) {
      send({dispatch, CONNECT_CLICK});
    } else {
      send({dispatch});
    }
  }

  void on_log(const std::string& line) {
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
};

PageAdapter::PageAdapter(Timing timing) : impl_(std::make_shared<Impl>(timing)) {
  impl_->flusher = std::thread([impl = impl_.get()] { impl->flusher_loop(); });
}

PageAdapter::~PageAdapter() {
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

void PageAdapter::set_page(PageHost* page) {
  std::lock_guard lk(impl_->js_lock);
  impl_->page.store(page);
}

void PageAdapter::on_event(Event event, const JsonArgs& args) {
  impl_->on_event(event, args);
}

void PageAdapter::on_log(const std::string& line) {
  impl_->on_log(line);
}

bool PageAdapter::run_js(const std::string& code) {
  return impl_->send({code});
}

bool PageAdapter::make_transparent() {
  return run_js(
      "(function(){var c='win-transparent';(function s(){document.body?document.body.classList."
      "add(c):setTimeout(s,30);})();})()");
}

bool PageAdapter::click_start(const std::optional<std::string>& fill_sn) {
  std::string script;
  if (fill_sn)
    script = "document.getElementById('extraInput').value=" + to_js(Json(*fill_sn)) + ";";
  script += "document.getElementById('startBtn').click()";
  return impl_->send({script});
}

void PageAdapter::shut_down() {
  std::lock_guard lk(impl_->js_lock);
  impl_->send_all_locked();  // lines logged before closing began still reach the page
  impl_->shutting_down.store(true);
}

bool PageAdapter::shutting_down() const {
  return impl_->shutting_down.load();
}

RunJsFn PageAdapter::run_js_fn() {
  return [impl = impl_](const std::string& code) { impl->send({code}); };
}

}  // namespace orvane
