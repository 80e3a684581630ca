#pragma once
// STEP-5: the device's name and serial number written on its console, then the name read back
// (the Bluetooth chip may not take it right after being flashed) and resent when needed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"
#include "protocol/line_splitter.h"

namespace orvane {

struct SerialFlashTimings {
  std::chrono::milliseconds port_timeout{15000};  // the application port must appear
  std::chrono::milliseconds port_poll{250};       // how often the port listing is read
  std::chrono::milliseconds name_settle{1000};    // after the name command
  std::chrono::milliseconds serial_settle{1000};  // after the serial command
  int verify_attempts = 3;                        // identification queries
  std::chrono::milliseconds verify_wait{1500};    // wait for each identification line
  std::chrono::milliseconds resend_settle{1000};  // after a resent name
  std::chrono::milliseconds listener_join{1000};  // longest wait for the listener to end
  std::chrono::milliseconds read_timeout{100};
  std::chrono::milliseconds write_timeout{5000};
};

struct SerialFlashOptions {
  SerialFlashTimings timings;
};

// The last identification line the listener received. The worker clears it, then waits for the
// next one.
class IdentLineSlot {
 public:
  void clear();
  void store(std::string line);
  std::optional<std::string> get() const;
  // The stored line as soon as there is one, or nothing when `timeout` runs out first.
  std::optional<std::string> wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<std::string> line_;
};

// What the listener does with the bytes it reads: cuts them into lines at LF (a line that never
// ends is capped, so a device that streams without a line feed cannot grow memory), keeps
// identification lines in the slot, and relays every line as "[SERIALFLASH] <line>" (password
// masked) unless `quiet` is set. Used by one thread.
class SerialConsoleLines {
 public:
  SerialConsoleLines(IdentLineSlot& slot, const std::atomic<bool>& quiet, LogFn log)
      : slot_(slot), quiet_(quiet), log_(std::move(log)) {}
  void feed(std::string_view bytes);

 private:
  void handle(std::string_view raw);

  IdentLineSlot& slot_;
  const std::atomic<bool>& quiet_;
  LogFn log_;
  LineSplitter splitter_;  // raw bytes after the last LF, capped
};

// The `run` of STEP-5. Throws only when the application port is found but cannot be opened;
// every other failure is an "[ERROR]" line.
void flash_serial(const StepContext& io, const std::string& device_sn,
                  const std::string& device_name, const LogFn& log,
                  const SerialFlashOptions& options = {});

// Reads the name back with "#?" and resends it until the device reports it. Logs "[CTX]" lines
// only. `settle` is the pause after a resent name, `poll` the wait for each answer.
void apply_name_with_retry(SerialPort& port, const std::string& name, IdentLineSlot& last_vktn,
                           const LogFn& log, int attempts = 3,
                           std::chrono::milliseconds settle = std::chrono::milliseconds{1000},
                           std::chrono::milliseconds poll = std::chrono::milliseconds{1500});

}  // namespace orvane
