#pragma once
// STEP-2: the WiFi module (ESP32) written through the passthrough image by the chip vendor's
// serial flasher (esptool), run as a child process. Its output is relayed line by line, and the
// USB port is watched while it runs so that an unplugged device ends the step at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_splitter.h"
#include "common/types.h"
#include "platform/platform_info.h"
#include "platform/serial_port.h"

namespace orvane {

// Output is relayed, and the port's presence tested, at this interval.
inline constexpr std::chrono::milliseconds ESP32_POLL{300};
// The flasher's time limit: a fixed part (connecting, erasing, verifying) and the image at a
// rate well below what 115200 baud carries, so only a flasher that hangs reaches it.
inline constexpr std::chrono::milliseconds ESP32_LIMIT_BASE{60000};
inline constexpr std::uint64_t ESP32_LIMIT_BYTES_PER_SECOND = 2048;
// Longest wait for the flasher's output reader once the flasher was killed.
inline constexpr std::chrono::milliseconds ESP32_READER_JOIN{2000};

// Cuts the flasher's output into "[<label>] <line>" entries: CR and LF both end a line, lines
// are trimmed and empty ones dropped. Once capturing stops, further output goes to the
// program's standard output instead of the queue. Thread-safe.
class LineCapture {
 public:
  explicit LineCapture(std::string label) : label_(std::move(label)) {}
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
  mutable std::mutex m_;
  LineSplitter splitter_{LineSplitter::Options{.cr_ends_line = true}};  // capped
  std::vector<std::string> lines_;
  bool capturing_ = true;
};

// The flasher's arguments: write the image at offset 0 at 115200 baud; off Windows without
// resetting the module first (the passthrough already put it into its download mode).
std::vector<std::string> esp32_args(const std::string& port_path, const std::string& image_path,
                                    Os os = host_info().os);

// The flasher to run: bin/<arch>/esptool of the bundle when present, else esptool or
// esptool.py found on PATH, else plain "esptool" (whose start then fails in the step).
std::filesystem::path find_esptool(const std::filesystem::path& bundle_dir,
                                   const std::string& arch_dir, Os os = host_info().os);

struct Esp32Options {
  std::filesystem::path flasher = "esptool";
  Os os = host_info().os;
  std::chrono::milliseconds poll = ESP32_POLL;
  std::chrono::milliseconds limit_base = ESP32_LIMIT_BASE;
  std::uint64_t limit_bytes_per_second = ESP32_LIMIT_BYTES_PER_SECOND;
  std::chrono::milliseconds reader_join = ESP32_READER_JOIN;
  const SerialLayer* layer = nullptr;  // null: the process-wide serial layer
};

// How long the flasher may take for an image of `image_size` bytes.
std::chrono::milliseconds esp32_time_limit(std::uint64_t image_size,
                                           const Esp32Options& options = {});

// The `run` of STEP-2. Throws when the device was unplugged during the write, or the flasher
// failed or ran past its time limit (it is then killed). In simulation hands over to the stub.
void esp32_flash(const std::string& port_path, const std::string& firmware_path,
                 const std::string& label, const LogFn& log, const Esp32Options& options = {});

}  // namespace orvane
