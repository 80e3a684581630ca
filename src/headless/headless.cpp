/*
 * Hands the process's interrupts to whichever command runs and carries each headless command from
 * the raw arguments to its exit status. headless_main starts the interrupt listener before any
 * other thread, parses the arguments, fills HeadlessDeps with the stream sinks, the answer reader
 * and the exit function, then calls run_headless. run_headless answers list itself, gives station
 * and update --all to run_station, and runs a single DeviceRun with interrupts routed to it only
 * while it runs.
 */
#include "headless/headless.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headless/device_run.h"
#include "headless/station.h"
#include "platform/crash_handler.h"
#include "platform/process_runner.h"
#include "platform/serial_port.h"
#include "platform/signals.h"
#include "platform/step_context.h"
#include "platform/terminal.h"
#include "platform/unplug_sim.h"
#include "session/composition.h"
#include "session/paths.h"

namespace orvane {

void InterruptRouter::set(Handler handler) {
  std::lock_guard lk(m_);
  handler_ = std::move(handler);
}

// The handler is called under the same lock set takes, which is how set waits for a call in
// progress; false tells headless_main's listener to end the process itself.
bool InterruptRouter::deliver(Interrupt interrupt) {
  std::lock_guard lk(m_);
  if (!handler_) return false;
  handler_(interrupt);
  return true;
}

namespace {

// The JSON line carries port, mode, lite, vid and pid, plus location when known; the text line is
// the port, the mode with " lite" appended when lite, then vid:pid, and "  at <location>" when a
// location is known.
void list_line(HeadlessPrinter& printer, const BusDevice& d) {
  Json line = {
      {"port", d.port}, {"mode", d.mode}, {"lite", d.lite}, {"vid", d.vid}, {"pid", d.pid}};
  if (d.location) line["location"] = *d.location;
  printer.result(line, d.port + "  " + d.mode + (d.lite ? " lite" : "") + "  " + d.vid + ":" +
                           d.pid + (d.location ? "  at " + *d.location : ""));
}

}  // namespace

int run_headless(const HeadlessOptions& options, const HeadlessDeps& deps) {
  // JSON when --json was given, else terminal styling only when standard output is a terminal,
  // else plain text.
  auto printer = std::make_shared<HeadlessPrinter>(
      options.json ? OutputMode::Json
                   : (deps.stdout_terminal ? OutputMode::Terminal : OutputMode::Plain),
      deps.out);
  const std::string command = command_name(options.command);
  // Only JSON mode gets a result line here; the code is returned so each early exit can return
  // through it.
  auto result_line = [&](const std::string& outcome, int code) {
    if (options.json) printer->result(result_object(command, outcome, code), "");
    return code;
  };
  // Without --yes the confirmation needs a terminal on standard input, so this ends with a usage
  // error before any device is looked for.
  if (options.command == HeadlessCommand::Update && !options.yes && !deps.stdin_terminal) {
    deps.err("update: no terminal to confirm on: add --yes.\n\n" + headless_usage());
    return result_line("usage", EXIT_USAGE);
  }
  if (options.command == HeadlessCommand::List) {
    std::vector<BusDevice> devices;
    // With the simulation switch the watcher is built only to obtain its simulated device, which
    // becomes the whole list.
    if (deps.switches.sim) {
      SerialLayer serial;
      RealProcessRunner processes;
      const StepContext io{serial, processes};
      devices =
          headless_detail::sim_devices(make_watcher(
                                           deps.switches, io, {}, {}, [] { return std::string(); },
                                           deps.timing.watcher_poll, deps.err)
                                           .sim_device);
    } else {
      devices = bus_devices(deps.list_ports ? deps.list_ports() : list_serial_ports());
    }
    for (const auto& d : devices) list_line(*printer, d);
    if (devices.empty()) deps.err("No device found.");
    return result_line(devices.empty() ? "no-device" : "listed",
                       devices.empty() ? EXIT_NO_DEVICE : EXIT_OK);
  }
  if (options.command == HeadlessCommand::Station || options.all) {
    return headless_detail::run_station(options, deps, printer);
  }
  headless_detail::DeviceRun run(options, deps, *printer, printer);
  int code = EXIT_OK;
  {
    const headless_detail::RouteInterrupts route(deps.interrupts, run);
    code = run.run();
  }
  printer->finish();
  return code;
}

int headless_main(int argc, char** argv) {
  // Before any other thread: Ctrl-C, SIGTERM and a closed terminal reach the running command, which
  // decides where the device can be left; a closed standard output ends nothing.
  static InterruptRouter router;
  // If the listener cannot start, interrupts stay unhandled and deps.interrupts is left null
  // below.
  std::optional<InterruptListener> listener;
  try {
    listener.emplace([](Interrupt i) {
      // With no command taking interrupts (before the run routes them, or after), the process ends
      // at once with the interrupt's status.
      if (!router.deliver(i)) std::_Exit(interrupt_exit_status(i));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "(interrupt handling skipped: %s )\n", e.what());
  }
  ignore_broken_pipe();

  // Skips the program name and "--headless"; main only calls this when argv[1] is that word.
  std::vector<std::string> args(argv + 2, argv + argc);
  const HeadlessArgs parsed = parse_headless_args(args, std::cout, std::cerr);
  if (!parsed.options) {
    // A failed parse under --json still gets a usage result line; a zero status gets none.
    if (parsed.exit_code != EXIT_OK && parsed.json) {
      std::cout << result_object(parsed.command, "usage", parsed.exit_code).dump() << std::endl;
    }
    return parsed.exit_code;
  }

  HeadlessDeps deps;
  deps.stdout_terminal = stdout_is_terminal();
  deps.stdin_terminal = stdin_is_terminal();
  // Only the command's own lines reach standard output; notes and tools go to standard error.
  std::FILE* out = reserve_stdout();
  if (out == nullptr) out = stdout;
  // Shared by the output sink and out_closed, so the run can tell its result on standard error too
  // once the reader is gone.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  deps.out = [out, closed](std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // exchange makes the note appear once, on the first failed write or flush.
    if ((!written || std::fflush(out) != 0) && !closed->exchange(true)) {
      // A reader that went away (`| head`) must not stop an update half-way.
      std::fputs("(standard output closed: the run goes on; the session log keeps every line)\n",
                 stderr);
    }
  };
  deps.out_closed = [closed] { return closed->load(); };
  deps.err = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  deps.read_answer = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  deps.interrupts = listener ? &router : nullptr;
  // std::_Exit skips stream flushing, so both streams are flushed first.
  deps.exit_now = [out](int code) {
    std::fflush(out);
    std::fflush(stderr);
    std::_Exit(code);
  };
  // The unplug injection is armed before the first port listing.
  enable_if_requested(deps.err);
  install_crash_handler(user_data_dir() / "logs");
  deps.switches = read_switches(deps.err);
  deps.user_data = user_data_dir();

  return run_headless(*parsed.options, deps);
}

}  // namespace orvane
