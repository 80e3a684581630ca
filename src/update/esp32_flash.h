#pragma once
// STEP-2: the WiFi module (ESP32) written through the passthrough image by our ROM-loader
// flasher (src/esp), run in process on a thread of its own over the serial layer. Its output is
// relayed line by line, and the USB port is watched while it runs so that an unplugged device
// ends the step at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/types.h"
#include "esp/rom_loader.h"
#include "platform/platform_info.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"
#include "protocol/line_splitter.h"

namespace orvane {

// Output is relayed, and the port's presence tested, at this interval.
inline constexpr std::chrono::milliseconds ESP32_POLL{300};

// Cuts the flasher's output into "[<label>] <line>" entries: CR and LF both end a line, lines
// are trimmed and empty ones dropped. Once capturing stops, the flasher's further lines go to
// `console` instead of the queue. Thread-safe.
class LineCapture {
 public:
  explicit LineCapture(std::string label, ConsoleFn console = standard_output_console)
      : label_(std::move(label)), console_(std::move(console)) {}
  // Takes the text; returns its length.
  std::size_t write(std::string_view text);
  // Queues a buffered unfinished line unless it is only white space.
  void flush();
  // Queues a complete entry as it is.
  void queue(std::string entry);
  void stop_capturing();
  // Entries from position `from` on.
  std::vector<std::string> lines_from(std::size_t from) const;

 private:
  void take_line_locked(std::string_view raw);

  const std::string label_;
  const ConsoleFn console_;
  mutable std::mutex m_;
  LineSplitter splitter_{LineSplitter::Options{.cr_ends_line = true}};  // capped
  std::vector<std::string> lines_;
  bool capturing_ = true;
};

// The arguments of the same write for orvane-espflash (factory and support use): the image at
// offset 0 at 115200 baud; off Windows without resetting the module first (the passthrough
// already put it into its download mode).
std::vector<std::string> esp32_args(const std::string& port_path, const std::string& image_path,
                                    Os os = host_info().os);

struct Esp32Options {
  std::chrono::milliseconds poll = ESP32_POLL;
  esp::Limits limits;  // the flasher's per-command limits
  // Where the output of a flasher left behind goes (an unplugged device ends the step at once).
  ConsoleFn console = standard_output_console;
};

// The `run` of STEP-2. The flasher's own count of its progress goes to `io.progress`, with the
// relayed lines. Throws when the device was unplugged during the write, or the flasher failed
// ("[<label>] <kind>: <message>").
void esp32_flash(const StepContext& io, const std::string& port_path,
                 const std::string& firmware_path, const std::string& label, const LogFn& log,
                 const Esp32Options& options = {});

}  // namespace orvane
