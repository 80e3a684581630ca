/*
 * Builds the process switches from environment variables, merging the stress count and
 * ORVANE_AUTOSTART into one autostart target and deriving the echo to standard output from both.
 * The stress count goes through a strict whole-number parser; text it rejects leaves the count at
 * 0 and gives one console note.
 */
#include "session/switches.h"

#include <charconv>
#include <climits>
#include <optional>

#include "common/console.h"
#include "common/env.h"
#include "common/text.h"

namespace orvane {
namespace {

// Whole number with optional sign and surrounding blanks; nullopt for anything else.
std::optional<long long> parse_whole(const std::string& text) {
  std::string_view t = trim_view(text);
  // from_chars takes no plus sign, so it is stripped here; a lone "+" is then empty and rejected.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long long v = 0;
  const char* const end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, v);
  if (ptr != end) return std::nullopt;
  // Too many digits clamp rather than fail: "-99999999999999999999" gives LLONG_MIN.
  if (ec == std::errc::result_out_of_range) return t.front() == '-' ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Switches read_switches(const ConsoleFn& console) {
  Switches sw;
  sw.app_version = env_or("ORVANE_APP_VERSION", "3.3.0");
  long long stress_n = 0;
  if (env_is_set("ORVANE_STRESS_N")) {
    std::string raw = *env_get("ORVANE_STRESS_N");
    if (auto n = parse_whole(raw)) {
      stress_n = *n;
    } else {
      console_note(console, "(ORVANE_STRESS_N ignored: '" + raw + "' is not a whole number )");
    }
  }
  bool autostart = env_or("ORVANE_AUTOSTART", "") == "1";
  if (stress_n > 0) {
    // A stress count wins over ORVANE_AUTOSTART and clamps to int: 5000000000 gives 2147483647.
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

}  // namespace orvane
