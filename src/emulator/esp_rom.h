#pragma once
// The ESP32's ROM serial loader behind the passthrough image: SLIP framing, SYNC, register reads
// (the chip's magic value and the fuses that describe it), SPI attach and parameters, the SPI
// controller's user commands (the flash id), flash writes plain and deflated (zlib), MD5 of a
// flash region, on a model of the module's 4 MB flash.
//
// As on the real chip, the loader takes the flash size the host declares: addresses past the
// chip's real size wrap around to its start (the flash ignores the address bits it lacks).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emu {

inline constexpr std::uint32_t ESP_FLASH_SIZE = 0x400000;
// The flash chip's answer to its read-id command (0x9F) as the host reads it: maker in the low
// byte, then memory type, then capacity as a power of two (0x16: 4 MB).
inline constexpr std::uint32_t ESP_FLASH_JEDEC_ID = 0x1640EF;

// Faults for a flasher's tests. Blocks are the flash data packets, by sequence number.
struct EspFaults {
  std::optional<std::uint32_t> nak_block;        // answered with a checksum error...
  std::optional<int> nak_times;                  // ...this many times (always when unset)
  std::optional<std::uint32_t> silent_at_block;  // from this block on nothing is answered
  std::optional<std::uint32_t> drop_at_block;    // this block unplugs the device
  bool bad_md5 = false;                          // MD5 replies name other contents
};

class EspRom {
 public:
  using Send = std::function<void(std::string_view)>;
  // `send` carries SLIP frames to the host; `gate` is asked before each packet runs (false
  // drops the input: the device has left the bus); `drop` unplugs the device.
  explicit EspRom(Send send, std::function<bool()> gate = {}, EspFaults faults = {},
                  std::function<void()> drop = {});
  ~EspRom();
  EspRom(const EspRom&) = delete;
  EspRom& operator=(const EspRom&) = delete;

  void feed(std::string_view bytes);
  // The passthrough port was opened again: the chip is back in its loader, waiting for a sync.
  void reset_session();

  const std::vector<std::uint8_t>& flash() const { return flash_; }
  // Puts `image` in flash at `addr` without the loader, as the module left the factory.
  void load(std::uint32_t addr, const std::vector<std::uint8_t>& image);
  // The region of the last flash write as the loader received it, trailing erased bytes
  // excluded; empty before any write.
  std::vector<std::uint8_t> written_image() const;

 private:
  struct Inflate;
  void packet(std::string_view p);
  void reply(std::uint8_t op, std::uint32_t value, std::string_view data = {},
             std::uint8_t error = 0);
  void begin(std::string_view data, bool deflate, std::uint8_t op);
  void data_block(std::string_view data, std::uint32_t checksum, bool deflate, std::uint8_t op);
  void store(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n);
  // `n` bytes from `addr` on, as the chip reads them.
  std::string read(std::uint32_t addr, std::uint32_t n) const;
  void write_register(std::uint32_t addr, std::uint32_t value, std::uint32_t mask);
  void spi_user_command();
  // The flash byte at `addr` as the chip addresses it (wrapped to its real size).
  std::uint8_t& at(std::uint32_t addr) { return flash_[addr % ESP_FLASH_SIZE]; }
  std::uint8_t at(std::uint32_t addr) const { return flash_[addr % ESP_FLASH_SIZE]; }

  Send send_;
  std::function<bool()> gate_;
  EspFaults faults_;
  std::function<void()> drop_;
  bool silent_ = false;  // a fault stopped the answers until the next session
  std::vector<std::uint8_t> flash_;

  // SLIP decoder.
  bool in_frame_ = false;
  bool escape_ = false;
  bool bad_frame_ = false;
  std::string frame_;

  bool attached_ = false;
  bool left_loader_ = false;
  std::uint32_t flash_size_ = 0x200000;  // as declared by the host; the ROM's own default before
  std::map<std::uint32_t, std::uint32_t> spi_regs_;  // the SPI flash controller's registers

  // The write in progress.
  bool writing_ = false;
  bool deflate_ = false;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;  // erased region
  std::uint32_t block_size_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint32_t written_ = 0;  // bytes stored so far (uncompressed)
  std::unique_ptr<Inflate> inflate_;

  std::uint32_t image_offset_ = 0;
  std::uint32_t image_size_ = 0;
};

}  // namespace orvane::emu
