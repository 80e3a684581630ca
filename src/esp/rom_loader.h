#pragma once
// Client of the ESP32's ROM serial loader: packets over SLIP, the SYNC handshake, register
// access, SPI flash set-up, flash writes plain and deflated, MD5 of a flash region. Every command
// has its own time limit; a failed status becomes an EspError that names the command and the
// ROM's error code. All port I/O goes through the SerialPort it is given.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "esp/slip.h"
#include "platform/serial_port.h"

namespace orvane::esp {

using std::chrono::milliseconds;

// The speed the ROM loader starts at.
inline constexpr int ROM_BAUD = 115200;
// The speeds the loader is offered for a write (CHANGE_BAUDRATE), lowest first.
inline constexpr int ROM_BAUDS[] = {9600,   19200,  38400,  57600,   115200,
                                    230400, 460800, 921600, 1500000, 2000000};
// Data block size of the ROM's flash commands.
inline constexpr std::uint32_t FLASH_WRITE_SIZE = 0x400;
inline constexpr std::uint32_t FLASH_SECTOR_SIZE = 0x1000;
// Read at CHIP_MAGIC_REG, identifies an ESP32.
inline constexpr std::uint32_t CHIP_MAGIC_REG = 0x40001000;
inline constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;

enum Op : std::uint8_t {
  FLASH_BEGIN = 0x02,
  FLASH_DATA = 0x03,
  FLASH_END = 0x04,
  SYNC = 0x08,
  WRITE_REG = 0x09,
  READ_REG = 0x0A,
  SPI_SET_PARAMS = 0x0B,
  SPI_ATTACH = 0x0D,
  CHANGE_BAUDRATE = 0x0F,
  FLASH_DEFL_BEGIN = 0x10,
  FLASH_DEFL_DATA = 0x11,
  FLASH_DEFL_END = 0x12,
  SPI_FLASH_MD5 = 0x13,
};

// Time limits and retry counts. Scaled limits are per decimal megabyte, never below `command`
// and never above `max`.
struct Limits {
  milliseconds command{3000};
  milliseconds sync{100};  // first reply to one SYNC
  milliseconds erase_per_mb{30000};
  milliseconds write_per_mb{40000};  // per deflated block, by the bytes it unpacks to
  milliseconds md5_per_mb{8000};
  milliseconds max{240000};
  int connect_attempts = 7;
  int syncs_per_attempt = 5;
  milliseconds attempt_pause{50};
  // After the first SYNC reply the ROM sends seven more; they are awaited this long at most.
  milliseconds sync_drain{100};
  int write_block_attempts = 3;
};

milliseconds scaled_limit(milliseconds per_mb, std::uint64_t bytes, const Limits& limits);

class EspError : public std::runtime_error {
 public:
  enum class Kind { connect, chip, timeout, command, verify, image, option, protocol, stopped };
  EspError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  // The kind as a word for "<kind>: <message>" lines ("TimeoutError", ...).
  const char* kind_name() const;

 private:
  Kind kind_;
};

// The ROM's error code (second status byte) in words.
std::string rom_error_text(std::uint8_t code);

struct Reply {
  std::uint8_t op = 0;
  std::uint32_t value = 0;
  std::string data;  // before the status bytes
};

// "0x0000abcd".
std::string hex32(std::uint32_t v);

// Receives the loader's remarks (noise on the line, retries) as text lines.
using Notice = std::function<void(const std::string&)>;

class RomLoader {
 public:
  // `stop`, when given and set, ends any wait with EspError(stopped); pair it with
  // port.cancel_read() to end a wait at once.
  RomLoader(SerialPort& port, Limits limits = {}, const std::atomic<bool>* stop = nullptr,
            Notice notice = {});

  // SYNC until the ROM answers (connect_attempts x syncs_per_attempt); `progress` receives a
  // "." after each failed attempt.
  void connect(const std::function<void(std::string_view)>& progress = {});

  // Sends one command and waits up to `limit` for its reply; throws EspError(timeout) without
  // one and EspError(command) when its status is a failure. `what` names it in errors
  // ("write to target RAM" -> "Failed to write to target RAM (result was ...)").
  Reply command(std::uint8_t op, std::string_view data, std::uint32_t checksum, milliseconds limit,
                const std::string& what);

  std::uint32_t read_reg(std::uint32_t addr);
  void write_reg(std::uint32_t addr, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF,
                 std::uint32_t delay_us = 0);
  // Default SPI flash pins.
  void spi_attach();
  void spi_set_params(std::uint32_t flash_size);
  // Switches loader and port to `baud`.
  void change_baud(int baud);
  // The SPI flash's JEDEC id (maker in the low byte, then type, then capacity), read with the
  // flash's read-id command through the SPI controller's user-command registers.
  std::uint32_t flash_id();

  // Plain writes: erase `erase_size` bytes at `offset` for `blocks` blocks of `block_size`.
  void flash_begin(std::uint32_t erase_size, std::uint32_t blocks, std::uint32_t block_size,
                   std::uint32_t offset);
  void flash_block(std::string_view block, std::uint32_t seq);
  // Leaves the loader: false reboots, true runs the user code.
  void flash_end(bool run_user_code);
  // Deflated writes: `write_size` is the unpacked size (whole blocks), `blocks` the number of
  // compressed blocks.
  void flash_defl_begin(std::uint32_t write_size, std::uint32_t blocks, std::uint32_t block_size,
                        std::uint32_t offset);
  // `unpacked` is what the block inflates to: its write time scales with it.
  void flash_defl_block(std::string_view block, std::uint32_t seq, std::uint32_t unpacked);
  // Lowercase hex MD5 of `size` bytes at `addr`.
  std::string flash_md5(std::uint32_t addr, std::uint32_t size);

  // Bytes written to the port so far (packet headers and SLIP escapes included).
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  const Limits& limits() const { return limits_; }

 private:
  struct RawReply {
    Reply reply;
    std::string status;  // the four status bytes
  };
  void send(std::uint8_t op, std::string_view data, std::uint32_t checksum);
  // The reply to `op`; replies to other commands are dropped (they answer nothing asked now).
  std::optional<RawReply> read_reply(std::uint8_t op,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::optional<std::uint8_t> or_op = std::nullopt);
  // Sends a command and returns its reply. When none came within `limit`, a register read
  // tells a late reply from a lost request, as the loader answers in order: nullopt when the
  // loader answers the read but never answered the command; EspError(timeout) when it answers
  // nothing at all.
  std::optional<RawReply> exchange(std::uint8_t op, std::string_view data, std::uint32_t checksum,
                                   milliseconds limit, const std::string& what);
  Reply checked(std::optional<RawReply> r, milliseconds limit, const std::string& what);
  std::optional<std::string> read_frame(std::chrono::steady_clock::time_point deadline);
  bool sync_once();
  void discard_input();
  void check_stop() const;
  void data_block(std::uint8_t op, std::string_view block, std::uint32_t seq, milliseconds limit,
                  const std::string& what);

  SerialPort& port_;
  Limits limits_;
  const std::atomic<bool>* stop_;
  Notice notice_;
  SlipDecoder decoder_;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace orvane::esp
