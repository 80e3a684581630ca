// Port holder detection. Each check runs a system command directly (no shell) under a short
// time limit, and any failure of it means "free" or "not running": a broken detection must
// never block the user.
#include "device/port_holder.h"

#include <algorithm>
#include <exception>

#include "common/console.h"
#include "common/text.h"
#include "platform/serial_port.h"
#include "platform/this_process.h"
#include "protocol/line_splitter.h"

namespace orvane {
namespace {

// Standard output of a command that ran to its end with status 0, else nothing.
std::optional<std::string> run_ok(ProcessRunner& processes, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds limit) {
  try {
    ProcessResult r = processes.run(argv, limit, /*capture_stderr=*/false);
    if (r.timed_out || r.exit_code != 0) return std::nullopt;
    return std::move(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // missing tool, cannot start: the check is off
  }
}

std::optional<std::string> tasklist(ProcessRunner& processes, HolderLimits limits) {
  auto out = run_ok(processes, {"tasklist", "/fo", "csv", "/nh"}, limits.tasklist_timeout);
  if (!out) return std::nullopt;
  return ascii_lower(*out);
}

bool contains_quoted(std::string_view haystack, const std::string& exe) {
  return haystack.find("\"" + exe + "\"") != std::string_view::npos;
}

std::optional<std::string> windows_port_holder(const StepContext& io, const std::string& port_path,
                                               HolderLimits limits) {
  const SerialLayer& layer = io.serial;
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
  if (auto hint = windows_serial_holder_hint(limits, HolderSystem{io.processes, Os::Windows}))
    return hint;
  return std::string(FALLBACK_HOLDER);
}

}  // namespace

std::optional<std::string> lsof_holder(std::string_view lsof_output, long self_pid) {
  // Each process set starts with its pid ('p'); its parent's ('R') and its command name ('c')
  // follow in either order.
  struct Process {
    long pid = -1;
    long parent = -1;
    std::optional<std::string> name;
  };
  auto number = [](std::string_view text) {
    try {
      return std::stol(std::string(text));
    } catch (const std::exception&) {
      return -1L;
    }
  };
  // Our ports are opened close-on-exec: a child of ours holds one only between its spawn and
  // its exec, as when the session of another device starts a tool. It is no holder.
  auto holds = [self_pid](const Process& p) {
    return p.name && p.pid != self_pid && p.parent != self_pid;
  };
  Process process;
  std::optional<std::string> holder;
  LineSplitter lines;
  // The final LF ends a last line that lacks one (an empty line is skipped).
  lines.feed(valid_utf8(lsof_output) + "\n", [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    if (line[0] == 'p') {
      if (holds(process)) {
        holder = process.name;
        return false;
      }
      process = Process{number(line.substr(1)), -1, std::nullopt};
    } else if (line[0] == 'R') {
      process.parent = number(line.substr(1));
    } else if (line[0] == 'c' && !process.name) {
      process.name = std::string(line.substr(1));
    }
    return true;
  });
  if (!holder && holds(process)) holder = process.name;
  return holder;
}

std::optional<std::string> serial_app_in_tasklist(std::string_view tasklist_csv) {
  const std::string lower = ascii_lower(tasklist_csv);
  for (const auto& [exe, label] : WIN_SERIAL_APPS) {
    if (contains_quoted(lower, exe)) return label;
  }
  return std::nullopt;
}

bool companion_in_tasklist(std::string_view tasklist_csv) {
  const std::string lower = ascii_lower(tasklist_csv);
  return std::any_of(COMPANION_WIN_EXES.begin(), COMPANION_WIN_EXES.end(),
                     [&](const std::string& exe) { return contains_quoted(lower, exe); });
}

std::optional<std::string> find_port_holder(const StepContext& io, const std::string& port_path,
                                            HolderLimits limits, Os os) {
  if (os == Os::Windows) return windows_port_holder(io, port_path, limits);
  auto out = run_ok(io.processes, {"lsof", "-FcRn", port_path}, limits.query_timeout);
  if (!out) return std::nullopt;
  return lsof_holder(*out, current_process_id());
}

std::optional<std::string> windows_serial_holder_hint(HolderLimits limits,
                                                      const HolderSystem& system) {
  auto out = tasklist(system.processes, limits);
  if (!out) return std::nullopt;
  return serial_app_in_tasklist(*out);
}

bool detect_orvane_control(HolderLimits limits, const HolderSystem& system) {
  auto run = [&system](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProcessResult r;
    try {
      r = system.processes.run(argv, limit, /*capture_stderr=*/false);
    } catch (const std::exception& e) {
      throw HolderCheckError(e.what());
    }
    if (r.timed_out)
      throw HolderCheckError(argv[0] + " gave no answer within " + std::to_string(limit.count()) +
                             " ms");
    return r;
  };
  if (system.os == Os::Windows) {
    const ProcessResult r = run({"tasklist", "/fo", "csv", "/nh"}, limits.tasklist_timeout);
    if (r.exit_code != 0)
      throw HolderCheckError("tasklist ended with status " + std::to_string(r.exit_code));
    return companion_in_tasklist(r.out);
  }
  // One query for all the names (each pgrep reads the whole process table, and a connect waits
  // for it): -x matches the whole name against the alternatives.
  std::string names;
  for (const auto& name : COMPANION_PROCESS_NAMES) names += (names.empty() ? "" : "|") + name;
  // pgrep: 0 found, 1 not found, anything else its own failure.
  const ProcessResult r = run({"pgrep", "-x", names}, limits.query_timeout);
  if (r.exit_code != 0 && r.exit_code != 1)
    throw HolderCheckError("pgrep ended with status " + std::to_string(r.exit_code));
  return r.exit_code == 0;
}

bool companion_check(const std::function<bool()>& detect, const ConsoleFn& console) {
  std::string error;
  try {
    return detect && detect();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  console_note(console, "(orvane control detection skipped: " + error + " )");
  return false;
}

bool orvane_control_running(HolderLimits limits, const HolderSystem& system) {
  return companion_check([&] { return detect_orvane_control(limits, system); }, system.console);
}

}  // namespace orvane
