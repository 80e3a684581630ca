#pragma once
// What the shell does when the page's renderer process dies: the window would otherwise stay an
// empty rectangle that cannot be closed, and a caller waiting for an in-page answer would wait
// forever. The page counts as gone, the waiting dialogs fall back to the native box, the page
// is loaded again and the device announced again to it. After too many deaths in a row the
// user is told in a native box to close the window. Qt-free: the window reports the death.
#include <functional>
#include <mutex>
#include <string>

#include "common/types.h"
#include "session/app_state.h"

namespace orvane {

inline const std::string PAGE_GONE_TITLE = "Window Unavailable";
inline const std::string PAGE_GONE_MESSAGE =
    "The window's page stopped working and could not be loaded again.\n\nClose the window and "
    "start the app again.";

struct PageRecoveryDeps {
  LogFn log;
  AppState* state = nullptr;
  std::function<void()> release_dialogs;  // waiting in-page dialogs go to the native box
  std::function<void()> reload;           // loads the page again
  // Makes the watcher announce the device again, so the reloaded page learns of it.
  std::function<void()> announce_device_again;
  // The page is not reloaded any more: tells the user, off the calling thread (the window's
  // own thread reports the deaths), in a box that does not need the page.
  std::function<void()> give_up;
};

class PageRecovery {
 public:
  // Deaths in a row, without a handshake of the reloaded page in between (AppState's
  // page_alive), after which the page is no longer reloaded: a page that kills its renderer as
  // it loads would loop.
  static constexpr int MAX_RELOADS = 3;

  explicit PageRecovery(PageRecoveryDeps deps);

  // `status` is what the window knows of the end ("crashed", "was killed"…), `exit_code` the
  // process's status. Any thread.
  void on_renderer_gone(const std::string& status, int exit_code);

  // Whether a dialog that the dead page can no longer show will be shown again by the reloaded
  // page by itself, and so must not be shown in a native box as well: the device is announced
  // to the reloaded page, which reports an up-to-date device anew. Any thread.
  bool shown_again_after_reload(const std::string& message);

 private:
  PageRecoveryDeps d_;
  std::mutex m_;
  int deaths_in_a_row_ = 0;
};

}  // namespace orvane
