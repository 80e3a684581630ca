#include "update/tool_runner.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/gate.h"
#include "common/text.h"
#include "platform/process.h"
#include "update/engine_hooks.h"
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

void read_stream(const std::shared_ptr<ChildProcess>& child, bool is_stderr,
                 const std::string& prefix, const LogFn& log, RunState& st) {
  const auto relay = [&](std::string_view raw, bool match) {
    std::string piece = trim(valid_utf8(raw));
    if (piece.empty()) return;
    if (match) {
      if (std::regex_search(piece, BOSSAC_CONNECTED)) st.connected = true;
      if (std::regex_search(piece, BOSSAC_ERASE)) st.erased = true;
    }
    st.add(piece);
    log(prefix + " " + piece);
  };
  std::string buf;
  for (;;) {
    auto chunk =
        is_stderr ? child->read_stderr(TOOL_READ_CHUNK) : child->read_stdout(TOOL_READ_CHUNK);
    if (!chunk) break;
    buf += *chunk;
    std::size_t start = 0;
    for (std::size_t i = 0; i < buf.size(); ++i) {
      if (buf[i] == '\r' || buf[i] == '\n') {
        relay(std::string_view(buf).substr(start, i - start), true);
        start = i + 1;
      }
    }
    buf.erase(0, start);
  }
  // A last fragment without a line break is relayed, but it does not count as a marker.
  relay(buf, false);
}

struct Reader {
  std::thread thread;
  std::shared_ptr<Gate> finished = std::make_shared<Gate>();
};

Reader start_reader(std::shared_ptr<ChildProcess> child, bool is_stderr, std::string prefix,
                    LogFn log, std::shared_ptr<RunState> st) {
  Reader r;
  r.thread = std::thread([child = std::move(child), is_stderr, prefix = std::move(prefix),
                          log = std::move(log), st = std::move(st), finished = r.finished] {
    read_stream(child, is_stderr, prefix, log, *st);
    finished->set();
  });
  return r;
}

}  // namespace

void run_executable(const std::vector<std::string>& cmd_args, const std::string& label,
                    const LogFn& log, std::optional<std::chrono::milliseconds> timeout,
                    const RunnerTiming& timing) {
  std::shared_ptr<ChildProcess> child = start_process(cmd_args);  // throws when it cannot start
  auto st = std::make_shared<RunState>();
  Reader readers[2] = {start_reader(child, false, "[" + label + "]", log, st),
                       start_reader(child, true, "[" + label + " ERROR]", log, st)};

  std::optional<int> code = timeout ? child->wait_for(*timeout) : std::optional<int>(child->wait());
  if (!code) {
    child->kill();
    child->wait();
    for (auto& r : readers) {
      // A reader that is still stuck keeps its own share of the state and the child.
      if (r.finished->wait_for(timing.reader_join)) {
        r.thread.join();
      } else {
        r.thread.detach();
      }
    }
    const std::string detail = st->detail();
    const bool erased = st->erased;
    const std::string secs = std::to_string(timeout->count() / 1000) + "s";
    log("[DIAG] " + label + " bossac TIMEOUT after " + secs + " — killed " +
        (erased ? "during write/verify (post-erase)" : "before erase") +
        " (erased=" + py_bool(erased) + ") :: " + detail);
    throw std::runtime_error("[" + label + "] bossac timed out after " + secs + " :: " + detail);
  }

  for (auto& r : readers) r.thread.join();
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

void bossac(const std::string& port_path, const std::string& firmware_path,
            const std::string& label, const LogFn& log, const BossacOptions& options) {
  if (auto stubs = sim_stubs()) {
    if (stubs->bossac) stubs->bossac(port_path, firmware_path, label, log);
    return;
  }
  run_pre_erase_checks(options.tool, port_path, firmware_path, label, log, options.checks);
  real_sleep(options.pause);
  run_executable({options.tool.string(), "-p", port_path, "-e", "-w", "-v", "-R", firmware_path},
                 label, log, options.flash_timeout, options.runner);
}

}  // namespace orvane
