#include "update/tool_runner.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/listener_thread.h"
#include "common/text.h"
#include "protocol/line_splitter.h"
#include "update/ports.h"

namespace orvane {

namespace {

const char* py_bool(bool b) {
  return b ? "True" : "False";
}

// What both readers of one run share with the calling thread. Readers may outlive the call
// after a kill, so it is owned jointly.
struct RunState {
  std::mutex m;
  std::deque<std::string> tail;
  std::atomic<bool> connected{false};
  std::atomic<bool> erased{false};
  // Once the run is over, a reader that is still going relays nothing more: the caller's log
  // may be gone, and the exit line must stay the last line of the run.
  std::mutex relay_m;
  bool relay_open = true;

  void relay(const std::string& prefix, std::string_view raw, bool match, const LogFn& log) {
    std::string piece = trim(valid_utf8(raw));
    if (piece.empty()) return;
    std::lock_guard lk(relay_m);
    if (!relay_open) return;
    if (match) {
      if (bossac_connected(piece)) connected = true;
      if (bossac_erasing(piece)) erased = true;
    }
    add(piece);
    log(prefix + " " + piece);
  }
  void close_relay() {
    std::lock_guard lk(relay_m);
    relay_open = false;
  }
  void add(std::string line) {
    std::lock_guard lk(m);
    tail.push_back(std::move(line));
    while (tail.size() > OUTPUT_TAIL_LINES) tail.pop_front();
  }
  std::string detail() {
    std::lock_guard lk(m);
    if (tail.empty()) return "(no output)";
    std::string d;
    std::size_t from = tail.size() > DIAG_TAIL_LINES ? tail.size() - DIAG_TAIL_LINES : 0;
    for (std::size_t i = from; i < tail.size(); ++i) {
      if (!d.empty()) d += " | ";
      d += tail[i];
    }
    return d;
  }
};

// Relays one output stream of the child until it ends, which comes when the child exits or is
// killed (nothing else cancels its read). It owns its share of the run and the child, so it may
// outlive the call once the wait for it ran out.
std::unique_ptr<ListenerThread> start_reader(std::shared_ptr<ChildProcess> child, bool is_stderr,
                                             std::string prefix, LogFn log,
                                             std::shared_ptr<RunState> st) {
  return std::make_unique<ListenerThread>(
      [child = std::move(child), is_stderr, prefix = std::move(prefix), log = std::move(log),
       st = std::move(st),
       // A progress bar redraws its line with CR: each redraw is a line of its own.
       lines = LineSplitter(LineSplitter::Options{.cr_ends_line = true})](const Gate&) mutable {
        auto chunk =
            is_stderr ? child->read_stderr(TOOL_READ_CHUNK) : child->read_stdout(TOOL_READ_CHUNK);
        if (!chunk) {
          // A last fragment without a line break is relayed, but it does not count as a marker.
          st->relay(prefix, lines.take_pending(), false, log);
          return false;
        }
        lines.feed(*chunk, [&](std::string_view raw) { st->relay(prefix, raw, true, log); });
        return true;
      });
}

using Readers = std::unique_ptr<ListenerThread>[2];

// Waits for each reader at most `limit`; a reader still going is left to end by itself. True
// when all ended.
bool finish_readers(Readers& readers, std::chrono::milliseconds limit) {
  bool all = true;
  for (auto& r : readers) all = r->join_for(limit) && all;
  return all;
}

bool blank(char c) {
  return BLANKS.find(c) != std::string_view::npos;
}

}  // namespace

std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool bossac_connected(std::string_view line) {
  if (find_nocase(line, "Atmel SMART") != std::string_view::npos) return true;
  for (auto at = find_nocase(line, "Device"); at != std::string_view::npos;
       at = find_nocase(line, "Device", at + 1)) {
    std::size_t i = at + 6;
    while (i < line.size() && blank(line[i])) ++i;
    if (i < line.size() && line[i] == ':') return true;
  }
  return false;
}

bool bossac_erasing(std::string_view line) {
  return find_nocase(line, "Erase flash") != std::string_view::npos ||
         find_nocase(line, "Erasing") != std::string_view::npos;
}

void run_executable(ProcessRunner& processes, const std::vector<std::string>& cmd_args,
                    const std::string& label, const LogFn& log,
                    std::optional<std::chrono::milliseconds> timeout, const RunnerTiming& timing) {
  // Throws when it cannot start.
  std::shared_ptr<ChildProcess> child = processes.start(cmd_args, /*merge_stderr=*/false);
  auto st = std::make_shared<RunState>();
  Readers readers = {start_reader(child, false, "[" + label + "]", log, st),
                     start_reader(child, true, "[" + label + " ERROR]", log, st)};

  std::optional<int> code = timeout ? child->wait_for(*timeout) : std::optional<int>(child->wait());
  if (!code) {
    child->kill();
    child->wait();
    finish_readers(readers, timing.reader_join);
    st->close_relay();
    const std::string detail = st->detail();
    const bool erased = st->erased;
    const std::string secs = std::to_string(timeout->count() / 1000) + "s";
    log("[DIAG] " + label + " bossac TIMEOUT after " + secs + " — killed " +
        (erased ? "during write/verify (post-erase)" : "before erase") +
        " (erased=" + py_bool(erased) + ") :: " + detail);
    throw std::runtime_error("[" + label + "] bossac timed out after " + secs + " :: " + detail);
  }

  // The tool has exited, but a process it started may still hold its outputs open.
  const bool drained = finish_readers(readers, timing.exit_drain);
  if (!drained) child->kill();  // what is left of its process group
  st->close_relay();
  if (!drained) {
    log("[DIAG] " + label + " bossac exited but its output stayed open (a process it left " +
        "running) — stopped reading after " + std::to_string(timing.exit_drain.count()) + " ms");
  }
  log("[" + label + "] Exited with code " + std::to_string(*code));
  if (*code == 0) return;
  const bool erased = st->erased;
  const bool connected = st->connected;
  const char* phase = erased      ? "drop-after-erase"
                      : connected ? "connected-no-erase"
                                  : "never-connected";
  const std::string detail = st->detail();
  log("[DIAG] " + label + " bossac failed: phase=" + phase + " connected=" + py_bool(connected) +
      " erased=" + py_bool(erased) + " :: " + detail);
  throw std::runtime_error("[" + label + "] exited with code " + std::to_string(*code) + " [" +
                           phase + "]: " + detail);
}

void bossac(const StepContext& io, const std::string& port_path, const std::string& firmware_path,
            const std::string& label, const LogFn& log, const BossacOptions& options) {
  run_pre_erase_checks(io, options.tool, port_path, firmware_path, label, log, options.checks);
  real_sleep(options.pause);
  run_executable(io.processes,
                 {options.tool.string(), "-p", port_path, "-e", "-w", "-v", "-R", firmware_path},
                 label, log, options.flash_timeout, options.runner);
}

}  // namespace orvane
