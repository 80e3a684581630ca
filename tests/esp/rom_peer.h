#pragma once
// The emulator's ROM-loader model behind an in-process serial port: what the host writes runs
// through the model at once, its answers wait to be read. Filters can swallow packets the host
// sent (a loader that does not hear them) and change or hold back the model's answers (a
// damaged line, a late reply); cancel_read works as on a real port.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/gate.h"
#include "emulator/esp_rom.h"
#include "platform/digest.h"
#include "platform/serial_port.h"

namespace orvane::test {

class RomPeerPort : public SerialPort {
 public:
  explicit RomPeerPort(emu::EspFaults faults = {})
      : rom_([this](std::string_view b) { rx_.append(tell ? tell(b) : std::string(b)); }, {},
             faults) {}

  // Called with each whole packet the host wrote (still SLIP-framed); false swallows it.
  std::function<bool(std::string_view frame)> hear;
  // Called with each packet the model answers (SLIP-framed); returns what goes on the line
  // instead (nothing holds it back: inject() can send it later).
  std::function<std::string(std::string_view frame)> tell;
  // Extra bytes put on the line before the model's answers (noise, stray replies).
  void inject(std::string_view bytes) {
    std::lock_guard lk(m_);
    rx_.append(bytes);
    cv_.notify_all();
  }
  emu::EspRom& rom() { return rom_; }
  // Set once a read finds nothing to return and starts waiting.
  Gate idle_read;

  const std::string& path() const override { return path_; }
  bool is_open() const override { return true; }
  std::size_t bytes_waiting() override {
    std::lock_guard lk(m_);
    return rx_.size();
  }
  std::string read(std::size_t max) override {
    std::unique_lock lk(m_);
    if (rx_.empty()) idle_read.set();
    cv_.wait_for(lk, timeout_, [&] { return !rx_.empty() || cancelled_; });
    cancelled_ = false;
    std::string out = rx_.substr(0, max);
    rx_.erase(0, out.size());
    return out;
  }
  void write(std::string_view data) override {
    std::lock_guard lk(m_);
    for (char c : data) {
      frame_ += c;
      // A frame ends at a 0xC0 that follows its content.
      if (c == '\xC0' && frame_.size() > 1) {
        if (!hear || hear(frame_)) rom_.feed(frame_);
        frame_.clear();
      } else if (c == '\xC0') {
        frame_ = c;
      }
    }
    cv_.notify_all();
  }
  void cancel_read() override {
    std::lock_guard lk(m_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void set_baud(int) override {}
  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    std::lock_guard lk(m_);
    timeout_ = t.value_or(std::chrono::hours(1));
  }
  void close() override {}

 private:
  std::string path_ = "/dev/rom-peer";
  // Recursive: `hear` may inject bytes from inside write().
  std::recursive_mutex m_;
  std::condition_variable_any cv_;
  std::string rx_;
  std::string frame_;
  bool cancelled_ = false;
  std::chrono::milliseconds timeout_{1000};
  emu::EspRom rom_;  // last: its sender writes into rx_
};

// Image bytes that compress somewhat, as firmware does, with a last byte that is not 0xFF (the
// emulator's summary leaves trailing erased bytes out).
inline std::string test_image(std::size_t size, std::uint32_t seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Every other 64-byte stretch repeats a small pattern.
    s[i] = (i / 64) % 2 ? static_cast<char>(i % 7) : static_cast<char>(x >> 24);
  }
  if (size > 0) s[size - 1] = 'E';
  return s;
}

// The digest the flasher and the emulator compare.
using orvane::md5_hex;

}  // namespace orvane::test
