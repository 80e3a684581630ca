#pragma once
// Writing an image into the ESP32's flash through its ROM loader, with the progress and summary
// lines of a command-line flasher: connect, identify the chip, set up the SPI flash, write the
// image deflated (or plain) in blocks, verify it by MD5.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "esp/rom_loader.h"
#include "platform/serial_port.h"

namespace orvane::esp {

// Text output: whole lines ending in "\n", and the dots of the connect loop.
using Output = std::function<void(std::string_view)>;

struct WriteOptions {
  std::uint32_t offset = 0;  // a multiple of FLASH_SECTOR_SIZE
  int baud = ROM_BAUD;       // one of ROM_BAUDS, switched to after connecting when it differs
  // Whether the host's port can run at a rate: asked before the chip is told to switch.
  std::function<bool(int)> baud_settable = serial_baud_settable;
  bool compress = true;
  // Leave the loader and run the written code afterwards; otherwise the chip stays in it.
  bool run_after = false;
  Limits limits;
  const std::atomic<bool>* stop = nullptr;  // see RomLoader
  // How far the write is (0-100), told before each block with the "Writing at" line written
  // from the same number.
  std::function<void(unsigned percent)> progress;
};

struct WriteReport {
  std::uint64_t image_bytes = 0;    // the image padded to a multiple of 4
  std::uint64_t payload_bytes = 0;  // what the data blocks carried (compressed or padded)
  std::uint64_t wire_bytes = 0;     // everything written to the port
  double write_seconds = 0;         // from the erase's end to the last block's reply
};

// The chip as its fuses and registers describe it.
struct ChipRegisters {
  std::uint32_t efuse[7] = {};  // words 0..6 of the efuse block
  std::uint32_t apb_ctl_date = 0;
  std::uint32_t uart_clk_div = 0;
};
// "Chip is ...", "Features: ...", "Crystal is ...", "MAC: ..." (without line ends).
std::vector<std::string> describe_esp32(const ChipRegisters& r, int baud = ROM_BAUD);

// ROM_BAUDS as "9600, 19200, ...".
std::string rom_bauds_text();

// "Writing at 0x<address>... (<percent> %)": the progress line of a write.
std::string writing_line(std::uint32_t address, unsigned percent);

// The size of a flash chip from its JEDEC id (capacity byte as a power of two), as far as the
// ESP32 addresses it; nullopt when the id names none (no flash answered, or an unknown code).
std::optional<std::uint32_t> flash_size_from_id(std::uint32_t jedec_id);

// Writes `image` at options.offset over `port` (opened at ROM_BAUD). The options are checked
// before anything is sent, and the image against the flash chip's own size before anything is
// erased. Throws EspError for the loader's, the options' and the image's failures and
// SerialError when the port fails.
WriteReport write_flash(SerialPort& port, std::string image, const WriteOptions& options,
                        const Output& out);

}  // namespace orvane::esp
