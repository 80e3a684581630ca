#include "update/esp32_flash.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/gate.h"
#include "common/text.h"
#include "platform/process.h"
#include "update/engine_hooks.h"
#include "update/tool_runner.h"

namespace orvane {

namespace fs = std::filesystem;

std::size_t LineCapture::write(std::string_view text) {
  if (text.empty()) return 0;
  std::lock_guard lk(m_);
  if (!capturing_) {
    // The step was abandoned: the flasher's remaining output is no longer the log's.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return text.size();
  }
  splitter_.feed(text, [this](std::string_view line) { take_line_locked(line); });
  return text.size();
}

void LineCapture::flush() {
  std::lock_guard lk(m_);
  if (splitter_.has_pending()) take_line_locked(splitter_.take_pending());
}

void LineCapture::queue(std::string entry) {
  std::lock_guard lk(m_);
  lines_.push_back(std::move(entry));
}

void LineCapture::stop_capturing() {
  std::lock_guard lk(m_);
  capturing_ = false;
}

std::vector<std::string> LineCapture::lines_from(std::size_t from) const {
  std::lock_guard lk(m_);
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void LineCapture::take_line_locked(std::string_view raw) {
  std::string line = trim(valid_utf8(raw));
  if (!line.empty()) lines_.push_back("[" + label_ + "] " + line);
}

std::vector<std::string> esp32_args(const std::string& port_path, const std::string& image_path,
                                    Os os) {
  std::vector<std::string> args = {"--port", port_path};
  if (os != Os::Windows) {
    args.insert(args.end(), {"--before", "no_reset"});
  }
  args.insert(args.end(), {"--baud", "115200", "write_flash", "0", image_path});
  return args;
}

namespace {

bool is_executable_file(const fs::path& p, Os os) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  if (os == Os::Windows) return true;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

std::optional<fs::path> find_on_path(const std::string& name, Os os) {
  const std::string path = env_or("PATH", "");
  const char sep = os == Os::Windows ? ';' : ':';
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && is_executable_file(fs::path(dir) / name, os)) return fs::path(dir) / name;
    start = end + 1;
  }
  return std::nullopt;
}

// What the flasher's thread hands to the waiting thread.
struct FlashRun {
  explicit FlashRun(const std::string& label) : capture(label) {}
  LineCapture capture;
  std::mutex m;
  int code = 0;
  std::optional<std::string> error;
  std::atomic<bool> done{false};
  Gate done_gate;

  void finish(int c, std::optional<std::string> e) {
    {
      std::lock_guard lk(m);
      code = c;
      error = std::move(e);
    }
    done.store(true, std::memory_order_release);
    done_gate.set();
  }
};

// The flasher's side: its output into the capture, then its exit status into the result.
void read_flasher(const std::shared_ptr<FlashRun>& run, const std::shared_ptr<ChildProcess>& child,
                  const std::string& label) {
  try {
    while (auto chunk = child->read_stdout(TOOL_READ_CHUNK)) run->capture.write(*chunk);
    const int code = child->wait();
    if (code == 0) {
      run->finish(0, std::nullopt);
    } else {
      run->finish(code, "[" + label + "] exited with code " + std::to_string(code));
    }
  } catch (const std::exception& e) {
    std::string text = "[" + label + "] Error: " + e.what();
    run->capture.queue(text);
    run->finish(-1, text);
  }
}

// On every way out of the step but a normal end, the reader thread is let go instead of left
// joinable, and the flasher is killed unless the step leaves it to end by itself (an unplug).
struct AbandonFlasher {
  std::thread& reader;
  ChildProcess& child;
  FlashRun& run;
  bool kill = true;

  ~AbandonFlasher() {
    if (!reader.joinable()) return;
    run.capture.stop_capturing();
    if (kill) child.kill();
    reader.detach();  // it owns its share of the run and the child
  }
};

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

fs::path find_esptool(const fs::path& bundle_dir, const std::string& arch_dir, Os os) {
  const std::string exe = os == Os::Windows ? "esptool.exe" : "esptool";
  const fs::path bundled = bundle_dir / "bin" / arch_dir / exe;
  if (is_executable_file(bundled, os)) return bundled;
  for (const std::string& name : {exe, std::string("esptool.py")}) {
    if (auto found = find_on_path(name, os)) return *found;
  }
  return exe;
}

void esp32_flash(const std::string& port_path, const std::string& firmware_path,
                 const std::string& label, const LogFn& log, const Esp32Options& options) {
  if (auto stubs = sim_stubs()) {
    if (stubs->esp32) stubs->esp32(port_path, firmware_path, label, log);
    return;
  }
  const SerialLayer& layer = options.layer ? *options.layer : serial_layer();
  std::vector<std::string> argv = {options.flasher.string()};
  for (auto& a : esp32_args(port_path, firmware_path, options.os)) argv.push_back(std::move(a));

  std::error_code size_error;
  const auto image_size = fs::file_size(firmware_path, size_error);
  const auto limit = esp32_time_limit(size_error ? 0 : image_size, options);

  auto run = std::make_shared<FlashRun>(label);
  std::shared_ptr<ChildProcess> child;
  try {
    child = start_process(argv, /*merge_stderr=*/true);
  } catch (const std::exception& e) {
    const char* kind = dynamic_cast<const ProcessStartError*>(&e) ? "ProcessStartError" : "Error";
    const std::string text = "[" + label + "] " + kind + ": " + e.what();
    log(text);
    log("[" + label + "] Exited with code -1");
    throw std::runtime_error(text);
  }
  std::thread reader([run, child, label] { read_flasher(run, child, label); });
  AbandonFlasher abandon{reader, *child, *run};

  std::size_t relayed = 0;
  const auto relay = [&] {
    for (auto& line : run->capture.lines_from(relayed)) {
      log(line);
      ++relayed;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool unplugged = false;
  bool timed_out = false;
  while (!run->done.load(std::memory_order_acquire)) {
    relay();
    bool listed = false;
    for (const auto& p : layer.list()) listed = listed || p.path == port_path;
    if (!listed) {
      unplugged = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    run->done_gate.wait_for(options.poll);
  }
  run->capture.flush();
  run->capture.stop_capturing();
  relay();

  if (unplugged) {
    // The flasher is left to end by itself.
    abandon.kill = false;
    log("[" + label + "] USB device disconnected — aborting STEP-2");
    log("[ERROR] " + label + " failed: USB device disconnected during flash");
    throw std::runtime_error("[" + label + "] USB device disconnected during flash");
  }
  if (timed_out) {
    child->kill();
    if (run->done_gate.wait_for(options.reader_join)) reader.join();
    log("[" + label + "] Flasher still running after " + whole_seconds(limit) + " — killed");
    throw std::runtime_error("[" + label + "] timed out after " + whole_seconds(limit));
  }
  reader.join();
  int code;
  std::optional<std::string> error;
  {
    std::lock_guard lk(run->m);
    code = run->code;
    error = run->error;
  }
  log("[" + label + "] Exited with code " + std::to_string(code));
  if (error) throw std::runtime_error(*error);
}

std::chrono::milliseconds esp32_time_limit(std::uint64_t image_size, const Esp32Options& options) {
  const std::uint64_t rate = std::max<std::uint64_t>(options.limit_bytes_per_second, 1);
  return options.limit_base + std::chrono::milliseconds(image_size * 1000 / rate);
}

}  // namespace orvane
