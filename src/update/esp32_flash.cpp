#include "update/esp32_flash.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/gate.h"
#include "common/listener_thread.h"
#include "common/text.h"
#include "esp/flasher.h"

namespace orvane {

namespace fs = std::filesystem;

std::size_t LineCapture::write(std::string_view text) {
  if (text.empty()) return 0;
  std::lock_guard lk(m_);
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
  if (line.empty()) return;
  std::string entry = "[" + label_ + "] " + line;
  if (capturing_) {
    lines_.push_back(std::move(entry));
  } else {
    // The step was abandoned: the flasher's remaining output is no longer the log's.
    console_(entry);
  }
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

using OpenPortFn = decltype(SerialLayer::open);

// What the flasher's thread hands to the waiting thread.
struct FlashRun {
  FlashRun(const std::string& label, ConsoleFn console) : capture(label, std::move(console)) {}
  LineCapture capture;
  std::mutex m;
  int code = 0;
  std::optional<std::string> error;
  bool port_failed = false;    // the error came from the port itself
  SerialPort* port = nullptr;  // while the flasher holds it open
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<int> percent{-1};  // the flasher's own count; -1 before its first block
  Gate done_gate;

  void finish(int c, std::optional<std::string> e, bool failed_port) {
    {
      std::lock_guard lk(m);
      code = c;
      error = std::move(e);
      port_failed = failed_port;
    }
    done.store(true, std::memory_order_release);
    done_gate.set();
  }
  // Ends the flasher's current wait and every later one.
  void request_stop() {
    std::lock_guard lk(m);
    stop = true;
    if (port) port->cancel_read();
  }
};

std::string read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) throw esp::EspError(esp::EspError::Kind::image, "Cannot read " + path);
  return bytes.str();
}

// The flasher's side: the write, its output into the capture, its outcome into the result.
void run_flasher(const std::shared_ptr<FlashRun>& run, const OpenPortFn& open,
                 const std::string& port_path, const std::string& firmware_path,
                 const std::string& label, const esp::Limits& limits) {
  std::string error;
  bool port_failed = false;
  try {
    std::string image = read_image(firmware_path);
    SerialSettings settings;
    settings.baud = esp::ROM_BAUD;
    settings.write_timeout = limits.command;
    std::unique_ptr<SerialPort> port = open(port_path, settings);
    {
      std::lock_guard lk(run->m);
      run->port = port.get();
    }
    struct Release {
      FlashRun& run;
      ~Release() {
        std::lock_guard lk(run.m);
        run.port = nullptr;
      }
    } release{*run};
    esp::WriteOptions o;
    o.limits = limits;
    o.stop = &run->stop;
    o.progress = [&run](unsigned percent) { run->percent.store(static_cast<int>(percent)); };
    // Once told to stop, what the flasher still says about stopping is nobody's concern.
    esp::write_flash(*port, std::move(image), o, [&run](std::string_view text) {
      if (!run->stop.load()) run->capture.write(text);
    });
    run->finish(0, std::nullopt, false);
    return;
  } catch (const esp::EspError& e) {
    error = std::string(e.kind_name()) + ": " + e.what();
  } catch (const SerialError& e) {
    error = std::string("SerialError: ") + e.what();
    port_failed = true;
  } catch (const std::exception& e) {
    error = std::string("Error: ") + e.what();
  }
  const std::string text = "[" + label + "] " + error;
  run->capture.flush();  // an unfinished line ("Connecting....") before the error
  run->capture.queue(text);
  run->finish(-1, text, port_failed);
}

// On every way out of the step but a normal end, the flasher is told to stop and let go: it
// ends within its current command and closes the port, and nobody waits for it. Its output
// from then on is dropped.
struct AbandonFlasher {
  ListenerThread& flasher;
  FlashRun& run;

  ~AbandonFlasher() {
    if (flasher.ended()) return;
    run.capture.stop_capturing();
    flasher.stop();  // its cancel asks the run to stop
    // Not waited for: it owns its share of the run.
    flasher.join_for(std::chrono::milliseconds::zero());
  }
};

bool is_listed(const SerialLayer& layer, const std::string& port_path) {
  for (const auto& p : layer.list()) {
    if (p.path == port_path) return true;
  }
  return false;
}

}  // namespace

void esp32_flash(const StepContext& io, const std::string& port_path,
                 const std::string& firmware_path, const std::string& label, const LogFn& log,
                 const Esp32Options& options) {
  const SerialLayer& layer = io.serial;
  auto run = std::make_shared<FlashRun>(label, options.console);
  ListenerThread flasher(
      [run, open = layer.open, port_path, firmware_path, label,
       limits = options.limits](const Gate&) {
        run_flasher(run, open, port_path, firmware_path, label, limits);
        return false;  // one run
      },
      [run] { run->request_stop(); });
  AbandonFlasher abandon{flasher, *run};

  std::size_t relayed = 0;
  int reported = -1;
  // The flasher's number goes to the core first, then the lines written meanwhile (their
  // "Writing at" lines come from the same numbers), all on this thread.
  const auto relay = [&] {
    const int percent = run->percent.load();
    if (percent != reported && io.progress) io.progress(percent);
    reported = percent;
    for (auto& line : run->capture.lines_from(relayed)) {
      log(line);
      ++relayed;
    }
  };
  bool unplugged = false;
  while (!run->done.load(std::memory_order_acquire)) {
    relay();
    if (!is_listed(layer, port_path)) {
      unplugged = true;
      break;
    }
    run->done_gate.wait_for(options.poll);
  }
  if (!unplugged) {
    bool port_failed;
    {
      std::lock_guard lk(run->m);
      port_failed = run->port_failed;
    }
    // A port that failed under the flasher is most likely gone: the listing gets one poll
    // interval to show it before the failure counts as the flasher's own.
    if (port_failed) {
      unplugged = !is_listed(layer, port_path);
      if (!unplugged) {
        std::this_thread::sleep_for(options.poll);
        unplugged = !is_listed(layer, port_path);
      }
    }
  }
  run->capture.flush();
  run->capture.stop_capturing();
  relay();

  if (unplugged) {
    log("[" + label + "] USB device disconnected — aborting STEP-2");
    log("[ERROR] " + label + " failed: USB device disconnected during flash");
    throw std::runtime_error("[" + label + "] USB device disconnected during flash");
  }
  flasher.join();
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

}  // namespace orvane
