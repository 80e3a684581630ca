/*
 * Counts renderer deaths in a row under m_. A death that follows a page handshake restarts the
 * count. Each death up to MAX_RELOADS reloads the page and re-announces the device.
 */
#include "app/page_recovery.h"

#include <utility>

#include "app/api.h"

namespace orvane {

PageRecovery::PageRecovery(PageRecoveryDeps deps) : d_(std::move(deps)) {}

void PageRecovery::on_renderer_gone(const std::string& status, int exit_code) {
  // The exchange clears the flag, so the next death also counts unless the reloaded page
  // handshakes again.
  const bool handshaken = d_.state != nullptr && d_.state->page_alive.exchange(false);
  int deaths;
  {
    std::lock_guard lk(m_);
    if (handshaken) deaths_in_a_row_ = 0;
    deaths = ++deaths_in_a_row_;
  }
  // Counted first: a released dialog asks whether the page comes back.
  if (d_.release_dialogs) d_.release_dialogs();
  const std::string what =
      "The page's renderer process " + status + " (exit code " + std::to_string(exit_code) + ")";
  if (deaths > MAX_RELOADS) {
    if (d_.log)
      d_.log("[ERROR] " + what + " again after " + std::to_string(MAX_RELOADS) +
             " reloads — not reloading it any more. Close the window and start the app again.");
    // Only the death right after the last reload calls give_up. Later deaths only log.
    if (deaths == MAX_RELOADS + 1 && d_.give_up) d_.give_up();
    return;
  }
  if (d_.log) d_.log("[WARN] " + what + " — reloading the page");
  if (d_.reload) d_.reload();
  if (d_.announce_device_again) d_.announce_device_again();
}

bool PageRecovery::shown_again_after_reload(const std::string& message) {
  std::lock_guard lk(m_);
  // True only while deaths 1 to MAX_RELOADS are being handled with reloads.
  const bool reloading = deaths_in_a_row_ > 0 && deaths_in_a_row_ <= MAX_RELOADS;
  return reloading && message == UPTODATE_MSG;
}

}  // namespace orvane
