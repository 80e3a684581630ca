// The nRF bridge's answers on arbitrary bytes. The input is the bridge's side of the exchange:
// pieces of <length byte><bytes>, one handed out after each frame written. The port hands a
// piece over only once the flasher's listener has taken the previous one, so the answers are
// sorted before the flasher looks for them and no wait runs on a clock.
//
// A block reported written had an ACK byte for each of its chunks; the relayed device lines are
// valid UTF-8 and hold no reply byte (0x06 and 0x15 count as replies wherever they occur); the
// progress lines read as a Bluetooth percentage of 0 to 100 that never goes back within a block.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "update/nrf_flasher.h"
#include "update/step_progress.h"

namespace {

using orvane::SerialError;

class BridgePort : public orvane::SerialPort {
 public:
  explicit BridgePort(std::string_view script) : script_(script) {}
  const std::string& path() const override { return path_; }
  bool is_open() const override {
    std::lock_guard lk(m_);
    return open_;
  }
  std::size_t bytes_waiting() override {
    std::lock_guard lk(m_);
    return pending_.size();
  }
  // The listener: asking again means it is done with what it was given.
  std::string read(std::size_t max) override {
    std::unique_lock lk(m_);
    idle_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !open_ || !pending_.empty(); });
    if (!open_) throw SerialError("the port is closed");
    idle_ = false;
    const std::size_t n = std::min(max, pending_.size());
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // The flasher: each frame brings the next piece of the script, taken in before this returns.
  void write(std::string_view) override {
    std::unique_lock lk(m_);
    if (!open_) throw SerialError("the port is closed");
    if (script_.empty()) return;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::uint8_t>(script_[0]), script_.size() - 1);
    pending_.assign(script_.substr(1, n));
    delivered_.append(pending_);
    script_.remove_prefix(1 + n);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !open_ || (pending_.empty() && idle_); });
  }
  void cancel_read() override {}
  void set_baud(int) override {}
  void set_read_timeout(std::optional<std::chrono::milliseconds>) override {}
  void close() override {
    std::lock_guard lk(m_);
    open_ = false;
    cv_.notify_all();
  }
  std::string delivered() const {
    std::lock_guard lk(m_);
    return delivered_;
  }

 private:
  const std::string path_ = "/dev/fuzz";
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string_view script_;
  std::string pending_;
  std::string delivered_;
  bool open_ = true;
  bool idle_ = false;
};

std::size_t acks(const std::string& bytes) {
  std::size_t n = 0;
  for (const char c : bytes) n += static_cast<std::uint8_t>(c) == orvane::NRF_ACK;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto port =
      std::make_shared<BridgePort>(std::string_view(reinterpret_cast<const char*>(data), size));
  std::mutex lines_m;
  std::vector<std::string> lines;
  orvane::NrfTimings t;
  t.ack_timeout = t.retry_pause = t.before_commit = std::chrono::milliseconds{0};
  const std::vector<std::uint8_t> soft(orvane::CHUNK_SIZE + 100, 0xA5);  // two chunks
  const std::vector<std::uint8_t> firm(100, 0x5A);                       // one
  bool soft_ok = false, firm_ok = false;
  std::size_t acks_after_soft = 0;
  {
    orvane::NrfFlasher flasher(
        port,
        [&](const std::string& line) {
          std::lock_guard lk(lines_m);
          lines.push_back(line);
        },
        t);
    soft_ok = flasher.send_block(soft, orvane::NRF_SOFT_ADDR, "soft");
    acks_after_soft = acks(port->delivered());
    firm_ok = flasher.send_block(firm, orvane::NRF_FIRM_ADDR, "firm");
    if (soft_ok && firm_ok) (void)flasher.commit();
    flasher.close();
    port->close();
    if (!flasher.join()) std::abort();
  }
  if (soft_ok && acks_after_soft < 2) std::abort();
  if (soft_ok && firm_ok && acks(port->delivered()) < 3) std::abort();

  orvane::StepProgress progress;
  progress.read("[INFO] Running: STEP-4");
  int last = 0;
  for (const auto& line : lines) {
    if (line.starts_with("[NRFFLASH] ") &&
        (line.find('\x06') != std::string::npos || line.find('\x15') != std::string::npos))
      std::abort();
    if (orvane::valid_utf8(line) != line) std::abort();
    if (!line.starts_with("[PROGRESS]")) continue;
    const auto p = progress.read(line);
    if (!p || p->step != "STEP-4" || p->percent < last || p->percent > 100) std::abort();
    last = p->percent;
  }
  return 0;
}
