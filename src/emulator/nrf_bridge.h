#pragma once
// The SAMD application's bridge to the nRF Bluetooth chip's debug access port, entered with the
// console line "DAP": an erase byte, chunk frames (command 0x01, address and length
// little-endian, data, XOR of the whole frame) answered with ACK 0x06 or NACK 0x15, and the
// commit byte, on a model of the chip's flash.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emu {

inline constexpr std::uint32_t NRF_FLASH_SIZE = 0x80000;
inline constexpr std::uint32_t NRF_SOFT_BASE = 0x0;
inline constexpr std::uint32_t NRF_FIRM_BASE = 0x26000;
inline constexpr std::uint32_t NRF_MAX_CHUNK = 512;
// The name the Bluetooth chip reports after being flashed, until it is named again.
inline constexpr const char* DEFAULT_BLE_NAME = "VKTN-0001";

struct NrfFaults {
  std::optional<int> nak_frame;   // this frame (1 = the first of the device's life) gets one NACK
  std::optional<int> late_frame;  // this frame's answer comes `late_by` later
  std::chrono::milliseconds late_by{3000};
  std::optional<int> drop_frame;  // this frame unplugs the device instead of landing
};

class NrfBridge {
 public:
  // `send(bytes, delay)`: bytes to the host, after `delay`. `committed` runs at the commit.
  using Send = std::function<void(std::string_view, std::chrono::milliseconds)>;
  // `gate` is asked before each frame; false drops the rest of the input. `drop` unplugs the
  // device.
  NrfBridge(Send send, std::function<void()> committed, NrfFaults faults = {},
            std::function<bool()> gate = {}, std::function<void()> drop = {});

  // Bytes from the host after the handshake. Returns false once the commit ended the bridge;
  // the bytes after it are left in `rest` for the console.
  bool feed(std::string_view bytes, std::string& rest);
  void reset_session() { pending_.clear(); }

  const std::vector<std::uint8_t>& flash() const { return flash_; }
  // Puts `image` in flash at `addr` without the bridge, as the chip left the factory.
  void load(std::uint32_t addr, const std::vector<std::uint8_t>& image);
  int frames() const { return frames_; }
  // The region's content, trailing erased bytes excluded.
  std::vector<std::uint8_t> region(std::uint32_t begin, std::uint32_t end) const;

 private:
  void frame(std::string_view f);

  Send send_;
  std::function<void()> committed_;
  std::function<bool()> gate_;
  std::function<void()> drop_;
  NrfFaults faults_;
  std::vector<std::uint8_t> flash_;
  std::string pending_;
  int frames_ = 0;
};

}  // namespace orvane::emu
