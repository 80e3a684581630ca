#pragma once
// The page's side of the core's events: events become `window.__dispatch` scripts, console lines
// go to the page in paced batches, and the few page controls the core's state decides are set
// here: a normal-mode device is connected through the page's own Connect handler, and the
// Connect button is given back when an identification ends without a session.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/page_host.h"
#include "session/event_hub.h"

namespace orvane {

struct PageAdapterTiming {
  // Console lines reach the page in batches: at most one batch script per frame, so a burst of
  // lines costs the page a few scripts instead of one per line.
  std::chrono::milliseconds log_frame{16};
  // Bounds of one batch script; a longer backlog goes out over the next frames.
  std::size_t log_batch_lines = 2000;
  std::size_t log_batch_bytes = 512 * 1024;
};

// Gives the page's Connect button back to the user.
inline constexpr const char* CONNECT_BUTTON_REARM_JS =
    "(function(){var b=document.getElementById('connectBtn');if(!b)return;b.disabled=false;"
    "b.textContent='Connect';b.classList.remove('bg-gray-500','bg-green-500',"
    "'hover:bg-green-700');b.classList.add('bg-blue-500');})();";

class PageAdapter : public EventObserver {
 public:
  using Timing = PageAdapterTiming;

  explicit PageAdapter(Timing timing = {});
  // Delivers the console lines still waiting and detaches the page.
  ~PageAdapter() override;
  PageAdapter(const PageAdapter&) = delete;
  PageAdapter& operator=(const PageAdapter&) = delete;

  // The window; null while there is none. Not owned; must outlive the adapter or be reset
  // to null first.
  void set_page(PageHost* page);

  // Every script (an event, a raw script) first delivers the console lines logged before it, so
  // the page sees lines and events in the order they were sent. Events the page does not know
  // are not sent.
  void on_event(Event event, const JsonArgs& args) override;
  // Queues the line for the page's console (routine "[CTX]" and "[INFO-i]" lines stay in the
  // session log); the queue is delivered within a frame.
  void on_log(const std::string& line) override;
  // False when nothing was (or could be) evaluated.
  bool run_js(const std::string& code);

  // Gives the page a transparent background (the window is see-through), once its body exists.
  bool make_transparent();
  // The page's Start Update, with the serial number field filled first when one is given; false
  // when the page could not take it.
  bool click_start(const std::optional<std::string>& fill_sn);

  // One-way: delivers the console lines already logged, then nothing more reaches the page.
  void shut_down();
  bool shutting_down() const;

  RunJsFn run_js_fn();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
