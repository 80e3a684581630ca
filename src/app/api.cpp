/*
 * Turns page commands into calls on the dependencies held in `d_`. A call arrives as a method name
 * plus JSON argument text at `bridge_call`. `dispatch_api_call` finds its handler in a static
 * table, and the handler checks arity and argument types through `Args` before calling the
 * matching `Api` method. Most methods do nothing, or return a fixed default, when their dependency
 * is absent. The dialog methods answer without showing anything when `autodialog` is set.
 * `close_window` guards against re-entry with `closing_`, tears down the watcher, identifier and
 * window, and then calls `exit_process`.
 */
#include "app/api.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/json_limits.h"
#include "common/text.h"
#include "device/port_holder.h"

namespace orvane {

namespace {
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}
// Spelled this way for the `[TEST]` log lines written by `auto_answer`.
const char* true_false(bool b) {
  return b ? "True" : "False";
}
}  // namespace

// Counts characters by their lead bytes and cuts just before the (n+1)th one. Example: bytes C3 A9
// 21 ("é!") with n=1: i=0 counts the first character, i=1 is skipped as a continuation byte, and
// i=2 returns `substr(0, 2)`, which is "é".
std::string utf8_prefix(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  // Reached when the text holds n characters or fewer, so nothing is cut.
  return text;
}

bool check_orvane_control(const std::function<bool()>& detect, const ConsoleFn& console) {
  return companion_check(detect, console);
}

// ---------------------------------------------------------------------------------------------
// Page commands.

Api::Api(ApiDeps deps) : d_(std::move(deps)) {
  // Only when the caller gave no `exit_process`. The default one runs `end` on `exit_timer_` after
  // `EXIT_DELAY`.
  if (!d_.exit_process) {
    d_.exit_process = [this] {
      const auto end = [] {
        // Console notes written so far still reach the terminal or app.log.
        std::fflush(nullptr);
        // `_Exit` runs no destructors and no atexit handlers, which is why the flush comes first.
        std::_Exit(0);
      };
      try {
        exit_timer_.start(EXIT_DELAY, end);
      } catch (const std::system_error&) {
        // `exit_timer_.start` threw `std::system_error`, so the process ends at once.
        end();  // without the delay rather than not at all
      }
    };
  }
}

void Api::note(const std::string& line) const {
  console_note(d_.console, line);
}

// `page_alive` is set before `ui_ready` is signalled. Sends the firmware button label, which is
// empty when there is no firmware controller, and always returns true.
bool Api::bridge_ready() {
  if (d_.state) {
    // Alive first: the boot wakes on ui_ready and may ask the page a question at once.
    d_.state->page_alive = true;
    d_.state->ui_ready.set();
  }
  note("[BOOT] bridge_ready reçu — handshake OK");
  const std::string label = d_.firmware ? d_.firmware->firmware_button_label() : std::string();
  if (d_.emit) d_.emit(Event::FirmwareMode, {label});
  return true;
}

bool Api::dialog_result(const std::string& dialog_id, int button_index) {
  if (d_.dialogs) d_.dialogs->on_html_result(dialog_id, button_index);
  return true;
}

void Api::close_window() {
  // The ✕ of the page and the window manager's close can both ask, twice in a row too: the
  // quit question is asked once, and a request while closing changes nothing.
  if (closing_.exchange(true)) return;
  // Only asks to confirm when an update is running. If the user declines, `closing_` is cleared so
  // a later close can ask again.
  try {
    if (d_.watcher != nullptr && d_.watcher->is_updating.load() &&
        !show_confirm_dialog(QUIT_DURING_UPDATE_MSG)) {
      closing_ = false;
      return;
    }
  } catch (...) {
    // A throwing dialog also clears `closing_` before the exception goes on to the caller.
    closing_ = false;
    throw;
  }
  // `shut_down` runs before the stops below. Each stop swallows its own exception, so one failure
  // cannot skip the steps after it.
  if (d_.shut_down) d_.shut_down();
  // Nothing below may keep the process from ending.
  try {
    if (d_.watcher) d_.watcher->stop();
  } catch (...) {
  }
  try {
    if (d_.identifier) d_.identifier->stop();
  } catch (...) {
  }
  try {
    if (d_.window) d_.window->destroy();
  } catch (...) {
  }
  // Never empty here, because the constructor always fills it in when the caller left it empty.
  d_.exit_process();
}

void Api::minimize_window() {
  if (d_.window && d_.window->exists()) d_.window->minimize();
}

void Api::start_window_move() {
  if (d_.window) d_.window->start_system_move([this](const std::string& line) { note(line); });
}

NativeWindow Api::native_window() const {
  return d_.window ? d_.window->native_window() : nullptr;
}

void Api::connect_port(const std::string& port) {
  // While the companion app is running, the connection is refused. The critical box is shown only
  // outside automation, a dialog failure is only noted, and the identifier gets the abort reason.
  if (check_orvane_control(d_.orvane_control_running, d_.console)) {
    if (d_.log) d_.log("[WARN] Orvane Control is running — it holds the port of this VKT-N");
    if (d_.state) d_.state->oc_warned = true;
    if (d_.autodialog.empty() && d_.dialogs) {
      try {
        d_.dialogs->message_box(OC_OPEN_TITLE, OC_CONNECT_BLOCKED_MSG, {"Ok"}, d_.icon,
                                native_window(), "critical");
      } catch (const std::exception& e) {
        note(std::string("(dialog skipped: ") + e.what() + " )");
      }
    }
    if (d_.identifier) d_.identifier->abort_connect(OC_ABORT_REASON);
    return;
  }
  // Without an identification session the request is only noted.
  if (d_.identifier)
    d_.identifier->connect(port);
  else
    note("(connect skipped: no identification session )");
}

void Api::start_update(const std::string& port, const std::string& update_mode,
                       const std::string& sn_stuckboot, bool factory_reset) {
  if (d_.updates) d_.updates->start_update(port, update_mode, sn_stuckboot, factory_reset);
}

void Api::stop_connect() {
  if (d_.identifier) d_.identifier->stop();
}

void Api::send_log_to_server(const std::string& log_content) {
  if (!d_.send_log) return;
  // The device id is empty when there is no identifier.
  d_.send_log(log_content, d_.identifier ? d_.identifier->device_id() : std::string());
}

bool Api::firmware_ui_enabled() {
  // Defaults to true with no firmware controller. `firmware_options` throws instead, because it
  // has no default to give.
  return d_.firmware ? d_.firmware->firmware_ui_enabled() : true;
}

Json Api::firmware_options(bool include_dev) {
  if (!d_.firmware) throw std::runtime_error("firmware selection unavailable");
  return d_.firmware->firmware_options(include_dev);
}

bool Api::select_firmware_version(const std::optional<std::string>& version) {
  return d_.firmware ? d_.firmware->select_firmware_version(version) : true;
}

bool Api::select_firmware_beta(const std::string& name) {
  return d_.firmware ? d_.firmware->select_firmware_beta(name) : true;
}

std::string Api::firmware_notice() {
  return d_.firmware ? d_.firmware->firmware_notice() : "";
}

bool Api::select_firmware_debug_folder() {
  return d_.firmware ? d_.firmware->select_firmware_debug_folder() : true;
}

bool Api::ask(const std::string& title, const std::string& message,
              const std::vector<std::string>& buttons, const std::string& kind) {
  if (!d_.dialogs) throw std::runtime_error("dialogs unavailable");
  return d_.dialogs->message_box(title, message, buttons, d_.icon, native_window(), kind);
}

namespace {
// Under automation a question is not shown: its fixed answer is only noted in the log.
std::optional<bool> auto_answer(const ApiDeps& d, const char* kind, const std::string& message) {
  // An empty `autodialog` means a real dialog will be shown. The value "ok" answers true and any
  // other non-empty value answers false. The echoed message is cut to `AUTODIALOG_ECHO_CHARS`
  // characters.
  if (d.autodialog.empty()) return std::nullopt;
  const bool answer = d.autodialog == "ok";
  if (d.log)
    d.log(std::string("[TEST] ") + kind + " auto-answered (" + true_false(answer) +
          "): " + utf8_prefix(message, AUTODIALOG_ECHO_CHARS));
  return answer;
}
}  // namespace

bool Api::show_confirm_dialog(const std::string& message) {
  if (const auto answer = auto_answer(d_, "confirm", message)) return *answer;
  // The title is picked by a case-insensitive search for "factory reset".
  const std::string title =
      contains(ascii_lower(message), "factory reset") ? "Confirm Factory Reset" : "Confirm";
  return ask(title, message, {"Ok", "Cancel"}, "confirm");
}

bool Api::show_notice_dialog(const std::string& message) {
  if (const auto answer = auto_answer(d_, "notice", message)) return *answer;
  return ask("Important", message, {"Ok", "Cancel"}, "critical");
}

bool Api::show_ok_dialog(const std::string& message) {
  // Checked before automation: when `take_post_update()` returns true for the up-to-date message,
  // no dialog is shown and nothing is logged.
  if (message == UPTODATE_MSG && d_.updates && d_.updates->take_post_update()) return true;
  // Under automation an ok dialog always answers true, whatever the `autodialog` value is.
  if (!d_.autodialog.empty()) {
    if (d_.log) d_.log("[TEST] ok auto-answered: " + utf8_prefix(message, AUTODIALOG_ECHO_CHARS));
    return true;
  }
  // Any message containing "failed", in any case, gets the error title and kind.
  const bool failed = contains(ascii_lower(message), "failed");
  return ask(failed ? "Update Failed" : "Done", message, {"Ok"}, failed ? "error" : "success");
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

namespace {

// Reads the positional arguments of one call, with errors that name the method and argument.
class Args {
 public:
  // Holds references only, so `method` and `args` must outlive the `Args`, as they do in
  // `dispatch_api_call`.
  Args(const std::string& method, const Json& args) : method_(method), args_(args) {}

  // Example: `count(3, 4)` given 2 arguments throws "start_update: 2 argument(s) given, 3 to 4
  // expected".
  void count(std::size_t min, std::size_t max) const {
    const std::size_t n = args_.size();
    if (n < min || n > max)
      fail(std::to_string(n) + " argument(s) given, " +
           (min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max)) +
           " expected");
  }
  bool has(std::size_t i) const { return i < args_.size(); }
  // A missing argument and a non-text argument both throw.
  std::string text(std::size_t i, const char* name) const {
    if (!has(i) || !args_[i].is_string()) bad(i, name, "a text");
    return args_[i].get<std::string>();
  }
  std::string text_or_empty(std::size_t i, const char* name) const {
    // A missing or null argument reads as empty text, while any other non-text value still throws.
    if (!has(i) || args_[i].is_null()) return "";
    return text(i, name);
  }
  std::optional<std::string> text_or_null(std::size_t i, const char* name) const {
    // Same as above, but yields `nullopt` so the callee can tell "no value" from empty text.
    if (!has(i) || args_[i].is_null()) return std::nullopt;
    return text(i, name);
  }
  bool boolean(std::size_t i, const char* name, bool fallback) const {
    // Missing or null takes `fallback`, and a non-boolean throws.
    if (!has(i) || args_[i].is_null()) return fallback;
    if (!args_[i].is_boolean()) bad(i, name, "a boolean");
    return args_[i].get<bool>();
  }
  // A float is accepted only when it holds a whole value: 2.0 gives 2, while 2.5 falls through to
  // `bad`.
  long long integer(std::size_t i, const char* name) const {
    if (has(i)) {
      const Json& v = args_[i];
      if (v.is_number_integer()) return v.get<long long>();
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
      }
    }
    // `bad` never returns, so the function needs no return statement after it.
    bad(i, name, "a whole number");
  }
  // A dialog id: text, or a whole number written as text.
  std::string id(std::size_t i, const char* name) const {
    // Text is passed through unchanged, and a whole number becomes its decimal text: 7 gives "7".
    if (has(i) && args_[i].is_string()) return args_[i].get<std::string>();
    return std::to_string(integer(i, name));
  }

 private:
  [[noreturn]] void bad(std::size_t i, const char* name, const char* what) const {
    // Argument positions in messages count from 1.
    fail("argument " + std::to_string(i + 1) + " (" + name + ") must be " + what);
  }
  [[noreturn]] void fail(const std::string& why) const { throw ApiCallError(method_ + ": " + why); }
  const std::string& method_;
  const Json& args_;
};

using Handler = std::function<Json(Api&, const Args&)>;

// Built once, on first use, as a function-local static.
const std::map<std::string, Handler>& api_table() {
  static const std::map<std::string, Handler> table = {
      {"bridge_ready",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         return Json(api.bridge_ready());
       }},
      {"dialog_result",
       [](Api& api, const Args& a) {
         a.count(2, 2);
         const long long index = a.integer(1, "button_index");
         // The range is checked on the `long long` before it is narrowed to `int`.
         if (index < INT32_MIN || index > INT32_MAX)
           throw ApiCallError("dialog_result: argument 2 (button_index) out of range");
         return Json(api.dialog_result(a.id(0, "dialog_id"), static_cast<int>(index)));
       }},
      {"close_window",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         api.close_window();
         return Json(nullptr);
       }},
      {"minimize_window",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         api.minimize_window();
         return Json(nullptr);
       }},
      {"start_window_move",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         api.start_window_move();
         return Json(nullptr);
       }},
      {"connect_port",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         api.connect_port(a.text(0, "port"));
         return Json(nullptr);
       }},
      {"start_update",
       [](Api& api, const Args& a) {
         // `sn_stuckboot` may be null or missing and `factory_reset` may be missing, hence 3 to 4
         // arguments.
         a.count(3, 4);
         api.start_update(a.text(0, "port"), a.text(1, "update_mode"),
                          a.text_or_empty(2, "sn_stuckboot"), a.boolean(3, "factory_reset", false));
         return Json(nullptr);
       }},
      {"stop_connect",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         api.stop_connect();
         return Json(nullptr);
       }},
      {"send_log_to_server",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         api.send_log_to_server(a.text_or_empty(0, "log_content"));
         return Json(nullptr);
       }},
      {"firmware_ui_enabled",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         return Json(api.firmware_ui_enabled());
       }},
      {"firmware_options",
       [](Api& api, const Args& a) {
         a.count(0, 1);
         // Returned as is, because the firmware controller already builds the JSON.
         return api.firmware_options(a.boolean(0, "include_dev", false));
       }},
      {"select_firmware_version",
       [](Api& api, const Args& a) {
         a.count(0, 1);
         return Json(api.select_firmware_version(a.text_or_null(0, "version")));
       }},
      {"select_firmware_beta",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         return Json(api.select_firmware_beta(a.text(0, "name")));
       }},
      {"firmware_notice",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         return Json(api.firmware_notice());
       }},
      {"select_firmware_debug_folder",
       [](Api& api, const Args& a) {
         a.count(0, 0);
         return Json(api.select_firmware_debug_folder());
       }},
      {"show_confirm_dialog",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         return Json(api.show_confirm_dialog(a.text(0, "message")));
       }},
      {"show_notice_dialog",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         return Json(api.show_notice_dialog(a.text(0, "message")));
       }},
      {"show_ok_dialog",
       [](Api& api, const Args& a) {
         a.count(1, 1);
         return Json(api.show_ok_dialog(a.text(0, "message")));
       }},
  };
  return table;
}

}  // namespace

Json dispatch_api_call(Api& api, const std::string& method, const Json& args) {
  const auto& table = api_table();
  const auto it = table.find(method);
  // The method is looked up before the arguments are checked, so an unknown method is reported
  // first.
  if (it == table.end()) throw ApiCallError("unknown method: " + method);
  if (!args.is_array()) throw ApiCallError(method + ": arguments must be a JSON array");
  return it->second(api, Args(method, args));
}

std::string bridge_call(Api& api, const std::string& method, const std::string& args_json) {
  Json answer;
  try {
    // Empty argument text means no arguments at all.
    const Json args = args_json.empty() ? Json::array() : parse_json(args_json);
    answer = {{"ok", true}, {"value", dispatch_api_call(api, method, args)}};
  } catch (const Json::parse_error&) {
    answer = {{"ok", false}, {"error", method + ": arguments are not valid JSON"}};
  } catch (const std::exception& e) {
    answer = {{"ok", false}, {"error", e.what()}};
  } catch (...) {
    // Anything that is not a `std::exception` still produces an answer.
    answer = {{"ok", false}, {"error", method + ": failed"}};
  }
  // Compact output with non-ASCII escaped. Invalid UTF-8 in error texts is replaced rather than
  // making `dump` throw.
  return answer.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace orvane
