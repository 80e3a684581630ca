#include "update/serial_flash.h"

#include <algorithm>
#include <thread>

#include "common/listener_thread.h"
#include "common/text.h"
#include "protocol/identification_line.h"
#include "update/engine_hooks.h"
#include "update/ports.h"

namespace orvane {
namespace {

// What the listener shares with the worker. Held by both, so that a listener that outlives its
// bounded wait still finds it alive.
struct ConsoleShare {
  explicit ConsoleShare(const LogFn& log) : lines(slot, quiet, log) {}

  IdentLineSlot slot;
  std::atomic<bool> quiet{false};
  SerialConsoleLines lines;  // used by the listener only
};

// Clears the quiet flag on every way out of the verification.
struct QuietScope {
  explicit QuietScope(std::atomic<bool>& q) : quiet(q) { quiet.store(true); }
  ~QuietScope() { quiet.store(false); }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;
  std::atomic<bool>& quiet;
};

// A value with a line break would end the console command early and run the rest as another
// command: refuse it before anything is written.
void require_single_line(const std::string& value, const char* what) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument(std::string(what) + " contains a line break");
  }
}

}  // namespace

void IdentLineSlot::clear() {
  std::lock_guard lk(m_);
  line_.reset();
}

void IdentLineSlot::store(std::string line) {
  {
    std::lock_guard lk(m_);
    line_ = std::move(line);
  }
  cv_.notify_all();
}

std::optional<std::string> IdentLineSlot::get() const {
  std::lock_guard lk(m_);
  return line_;
}

std::optional<std::string> IdentLineSlot::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, timeout, [&] { return line_.has_value(); });
  return line_;
}

void SerialConsoleLines::feed(std::string_view bytes) {
  splitter_.feed(bytes, [this](std::string_view raw) { handle(raw); });
}

void SerialConsoleLines::handle(std::string_view raw) {
  // Cut at LF before decoding, so a character split between two reads stays whole.
  auto line = trim(valid_utf8(raw));
  if (line.empty()) return;
  // Read before storing: once the line is stored the worker may end the quiet verification, and
  // the answer it waited for must still count as part of it.
  const bool quiet = quiet_.load();
  if (is_identification_line(line)) slot_.store(line);
  if (!quiet) log_("[SERIALFLASH] " + mask_identification_line(line));
}

void apply_name_with_retry(SerialPort& port, const std::string& name, IdentLineSlot& last_vktn,
                           const LogFn& log, int attempts, std::chrono::milliseconds settle,
                           std::chrono::milliseconds poll) {
  const std::string of = std::string(1, '/').append(std::to_string(attempts));
  for (int i = 1; i <= attempts; ++i) {
    last_vktn.clear();
    port.write("#?\n");
    std::string reported;
    if (auto line = last_vktn.wait_for(poll)) {
      if (auto ident = parse_identification_line(*line)) reported = trim(ident->name);
    }
    if (reported == name) {
      log("[CTX] STEP-5 name confirmed on device: " + name + " (try " + std::to_string(i) + of +
          ")");
      return;
    }
    if (i == attempts) break;
    log("[CTX] STEP-5 name not applied (device reports '" + reported + "') — resending $N (" +
        std::to_string(i) + of + ")");
    port.write("$N" + name + "\n");
    std::this_thread::sleep_for(settle);
  }
  log("[CTX] STEP-5 name '" + name + "' not confirmed after " + std::to_string(attempts) +
      " attempts — nRF may keep its default");
}

void flash_serial(const StepContext& io, const std::string& device_sn,
                  const std::string& device_name, const LogFn& log,
                  const SerialFlashOptions& options) {
  const auto& t = options.timings;
  const SerialLayer& layer = io.serial;

  log("[SERIALFLASH]: write " + device_name + ", " + device_sn + "...");
  trigger_when("WAIT_APP");
  auto path = wait_for_port(layer, APP_TARGETS, log, t.port_timeout, t.port_poll);
  if (!path) {
    log("[SERIALFLASH] NO PORT");
    log("[ERROR] SERIALFLASH no app port — serial number NOT written");
    return;
  }

  SerialSettings settings;
  settings.baud = 115200;
  settings.read_timeout = t.read_timeout;
  settings.write_timeout = t.write_timeout;
  std::shared_ptr<SerialPort> port = layer.open(*path, settings);

  auto share = std::make_shared<ConsoleShare>(log);
  ListenerThread listener(
      [port, share](const Gate&) {
        std::string data;
        try {
          data = port->read(std::max<std::size_t>(port->bytes_waiting(), 1));
        } catch (const std::exception&) {
          return false;  // port closed or gone: the step's own writes report the failure
        }
        if (!data.empty()) share->lines.feed(data);
        return true;
      },
      [port] { port->cancel_read(); });

  try {
    require_single_line(device_name, "name");
    require_single_line(device_sn, "serial number");
    log("[SERIALFLASH] Sending Name " + device_name + "...");
    port->write("$N" + device_name + "\n");
    std::this_thread::sleep_for(t.name_settle);
    log("[SERIALFLASH] Sending Serial " + device_sn + "...");
    port->write("$S" + device_sn + "\n");
    std::this_thread::sleep_for(t.serial_settle);
    QuietScope quiet(share->quiet);
    apply_name_with_retry(*port, device_name, share->slot, log, t.verify_attempts, t.resend_settle,
                          t.verify_wait);
  } catch (const std::exception& e) {
    log(std::string("[SERIALFLASH] Error During flashing: ") + e.what());
    log("[ERROR] SERIALFLASH write failed");
  }

  // Stopped and waited for (bounded) before the port closes; one still reading then ends with
  // the port.
  listener.stop();
  listener.join_for(t.listener_join);
  try {
    port->close();
    log("[SERIALFLASH] Port closed properly.");
  } catch (const std::exception& e) {
    log(std::string("[SERIALFLASH] Failed to close port: ") + e.what());
  }
  log("[SERIALFLASH] Flash process completed.");
}

}  // namespace orvane
