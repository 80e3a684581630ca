// Port holder detection. Each check runs a system command directly (no shell) under a short
// time limit, and any failure of it means "free" or "not running": a broken detection must
// never block the user.
#include "update/port_holder.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "common/text.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace orvane {
namespace {

// Standard output of a command that ran to its end with status 0, else nothing.
std::optional<std::string> run_ok(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds limit) {
  try {
    ProcessResult r = run_process(argv, limit, /*capture_stderr=*/false);
    if (r.timed_out || r.exit_code != 0) return std::nullopt;
    return std::move(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // missing tool, cannot start: the check is off
  }
}

std::optional<std::string> tasklist(HolderLimits limits) {
  auto out = run_ok({"tasklist", "/fo", "csv", "/nh"}, limits.tasklist_timeout);
  if (!out) return std::nullopt;
  return ascii_lower(*out);
}

bool contains_quoted(std::string_view haystack, const std::string& exe) {
  return haystack.find("\"" + exe + "\"") != std::string_view::npos;
}

SerialLayer& layer_of(const HolderSystem& system) {
  return system.serial != nullptr ? *system.serial : serial_layer();
}

std::optional<std::string> windows_port_holder(const std::string& port_path, HolderLimits limits,
                                               const HolderSystem& system) {
  SerialLayer& layer = layer_of(system);
  try {
    const auto ports = layer.list();
    const bool listed = std::any_of(ports.begin(), ports.end(),
                                    [&](const PortInfo& p) { return p.path == port_path; });
    if (!listed) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    auto port = layer.open(port_path, SerialSettings{});
    port->close();
    return std::nullopt;
  } catch (const std::exception&) {
    // Windows grants a serial port to one program at a time: a refused open means a holder.
  }
  if (auto hint = _windows_serial_holder_hint(limits, system)) return hint;
  return std::string(FALLBACK_HOLDER);
}

}  // namespace

std::optional<std::string> _lsof_holder(std::string_view lsof_output, long self_pid) {
  const std::string text = valid_utf8(lsof_output);
  long pid = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == 'p') {
      // Each process set starts with its pid; the command name that follows belongs to it.
      try {
        pid = std::stol(std::string(line.substr(1)));
      } catch (const std::exception&) {
        pid = -1;
      }
    } else if (line[0] == 'c') {
      if (pid == self_pid) continue;
      return std::string(line.substr(1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> _serial_app_in_tasklist(std::string_view tasklist_csv) {
  const std::string lower = ascii_lower(tasklist_csv);
  for (const auto& [exe, label] : WIN_SERIAL_APPS) {
    if (contains_quoted(lower, exe)) return label;
  }
  return std::nullopt;
}

bool _companion_in_tasklist(std::string_view tasklist_csv) {
  const std::string lower = ascii_lower(tasklist_csv);
  return std::any_of(COMPANION_WIN_EXES.begin(), COMPANION_WIN_EXES.end(),
                     [&](const std::string& exe) { return contains_quoted(lower, exe); });
}

std::optional<std::string> _port_holder(const std::string& port_path, HolderLimits limits,
                                        const HolderSystem& system) {
  if (system.os == Os::Windows) return windows_port_holder(port_path, limits, system);
  auto out = run_ok({"lsof", "-Fcn", port_path}, limits.query_timeout);
  if (!out) return std::nullopt;
  return _lsof_holder(*out, static_cast<long>(::getpid()));
}

std::optional<std::string> _windows_serial_holder_hint(HolderLimits limits,
                                                       const HolderSystem& /*system*/) {
  auto out = tasklist(limits);
  if (!out) return std::nullopt;
  return _serial_app_in_tasklist(*out);
}

bool orvane_control_running(HolderLimits limits, const HolderSystem& system) {
  if (system.os == Os::Windows) {
    auto out = tasklist(limits);
    return out && _companion_in_tasklist(*out);
  }
  for (const auto& name : COMPANION_PROCESS_NAMES) {
    try {
      ProcessResult r = run_process({"pgrep", "-x", name}, limits.query_timeout, false);
      if (r.timed_out) return false;
      if (r.exit_code == 0) return true;
    } catch (const std::exception&) {
      return false;  // pgrep missing: the check is off
    }
  }
  return false;
}

}  // namespace orvane
