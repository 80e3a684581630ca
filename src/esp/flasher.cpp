/*
 * Writes a firmware image to an ESP32 through its ROM loader and verifies it. write_flash first
 * refuses bad options, then connects and checks the chip magic. It prints the chip description
 * from eFuse and clock registers, may change the baud rate, attaches SPI flash and sizes it from
 * its JEDEC id. The image is erased and sent in FLASH_WRITE_SIZE blocks, deflated or plain; with
 * deflate, UnpackCounter tracks how many image bytes each block carries. Finally the flash MD5 is
 * compared with the padded image, and the loader may be told to run the code.
 */
#include "esp/flasher.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/digest.h"

namespace orvane::esp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t EFUSE_BASE = 0x3FF5A000;
constexpr std::uint32_t APB_CTL_DATE = 0x3FF6607C;
constexpr std::uint32_t UART_CLKDIV = 0x3FF40014;
// Taken when the flash id names no size: the least flash this module carries.
constexpr std::uint32_t MIN_FLASH_SIZE = 0x200000;
// All the ESP32 addresses of its flash (24 address bits).
constexpr std::uint32_t MAX_FLASH_SIZE = 0x1000000;

// The output goes through a 256-byte buffer, so longer text is cut off.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Sizes the output with compressBound, the worst case, and then shrinks it to what compress2
// actually produced at the highest compression level.
std::string deflate_image(std::string_view image) {
  uLongf size = compressBound(static_cast<uLong>(image.size()));
  std::string out(size, '\0');
  const int r = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                          reinterpret_cast<const Bytef*>(image.data()),
                          static_cast<uLong>(image.size()), Z_BEST_COMPRESSION);
  if (r != Z_OK) throw std::runtime_error("zlib compress failed (" + std::to_string(r) + ")");
  out.resize(size);
  return out;
}

// Follows the compressed stream block by block to tell how many image bytes each one carries.
class UnpackCounter {
 public:
  UnpackCounter() {
    if (inflateInit(&z_) != Z_OK) throw std::runtime_error("zlib inflateInit failed");
  }
  ~UnpackCounter() { inflateEnd(&z_); }
  UnpackCounter(const UnpackCounter&) = delete;
  UnpackCounter& operator=(const UnpackCounter&) = delete;

  // Inflates one block into a 64 KB scratch buffer, discarding the output and only counting it.
  // The loop stops at stream end, or once input is used up while output still had room, meaning
  // nothing more is pending. Z_BUF_ERROR only means no progress was possible and is not a failure.
  std::uint32_t feed(std::string_view block) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z_.avail_in = static_cast<uInt>(block.size());
    std::uint32_t produced = 0;
    for (;;) {
      z_.next_out = buf_;
      z_.avail_out = sizeof buf_;
      const int r = inflate(&z_, Z_NO_FLUSH);
      produced += static_cast<std::uint32_t>(sizeof buf_ - z_.avail_out);
      if (r == Z_STREAM_END || (z_.avail_in == 0 && z_.avail_out != 0)) break;
      if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("zlib inflate failed");
    }
    return produced;
  }

 private:
  // The inflate state carries over between calls, so blocks must be fed in order and each exactly
  // once.
  z_stream z_{};
  Bytef buf_[65536];
};

std::uint32_t round_up(std::uint64_t n, std::uint32_t unit) {
  // Rounds up to a whole multiple: round_up(5000, 4096) = 8192, and 0 stays 0.
  return static_cast<std::uint32_t>((n + unit - 1) / unit * unit);
}

std::string size_text(std::uint32_t bytes) {
  // Whole units only, truncated: 0x180000 prints as "1MB".
  return bytes >= 0x100000 ? std::to_string(bytes >> 20) + "MB"
                           : std::to_string(bytes >> 10) + "KB";
}

// Everything that can be refused before a byte is sent.
void check_request(const std::string& image, const WriteOptions& o) {
  // The rate must appear in ROM_BAUDS. Any rate other than ROM_BAUD also needs a baud_settable
  // callback that accepts it.
  if (std::find(std::begin(ROM_BAUDS), std::end(ROM_BAUDS), o.baud) == std::end(ROM_BAUDS)) {
    throw EspError(EspError::Kind::option, "Baud rate " + std::to_string(o.baud) +
                                               " is not one the loader is offered (" +
                                               rom_bauds_text() + ")");
  }
  if (o.baud != ROM_BAUD && !(o.baud_settable && o.baud_settable(o.baud))) {
    throw EspError(EspError::Kind::option,
                   "This system's serial ports cannot run at " + std::to_string(o.baud) + " baud");
  }
  if (image.empty()) throw EspError(EspError::Kind::image, "The image is empty");
  // An offset of 0x10000 passes, while 0x10800 is refused.
  if (o.offset % FLASH_SECTOR_SIZE != 0) {
    throw EspError(EspError::Kind::image,
                   "Offset " + hex32(o.offset) +
                       " is not a multiple of 0x1000: the ROM loader writes whole sectors");
  }
  // The sum is done in 64 bits so that an offset near the top of the 32-bit range cannot wrap.
  if (static_cast<std::uint64_t>(o.offset) + image.size() > MAX_FLASH_SIZE) {
    throw EspError(EspError::Kind::image, "The image (" + std::to_string(image.size()) +
                                              " bytes at " + hex32(o.offset) +
                                              ") does not fit in 16 MB of flash");
  }
}

// A stopped write says nothing more.
void check_stop(const WriteOptions& o) {
  // A missing stop flag never stops the write.
  if (o.stop && o.stop->load()) throw EspError(EspError::Kind::stopped, "Stopped by the caller");
}

ChipRegisters read_chip(RomLoader& loader) {
  ChipRegisters r;
  // Reads seven consecutive eFuse words, four bytes apart.
  for (std::uint32_t i = 0; i < 7; ++i) r.efuse[i] = loader.read_reg(EFUSE_BASE + 4 * i);
  r.apb_ctl_date = loader.read_reg(APB_CTL_DATE);
  r.uart_clk_div = loader.read_reg(UART_CLKDIV);
  return r;
}

std::string rate_text(std::uint64_t bytes, double seconds) {
  if (seconds <= 0.0) return "";
  // Bytes per second times 8/1000 gives kbit/s: 1048576 bytes in 10 s prints "838.9 kbit/s". Zero
  // or negative seconds give empty text.
  return format("%.1f kbit/s", static_cast<double>(bytes) / seconds * 8 / 1000);
}

}  // namespace

std::vector<std::string> describe_esp32(const ChipRegisters& r, int baud) {
  const std::uint32_t w3 = r.efuse[3];
  const std::uint32_t w5 = r.efuse[5];
  // Three bits from positions 9 to 11, plus bit 2 of the same word as a fourth bit, form the
  // package number.
  const std::uint32_t pkg = ((w3 >> 9) & 7) + (((w3 >> 2) & 1) << 3);
  // Combines three bits taken from three registers; only the values 1, 3 and 7 map to majors 1, 2
  // and 3, and every other combination gives 0.
  const std::uint32_t bits =
      (((r.apb_ctl_date >> 31) & 1) << 2) | (((w5 >> 20) & 1) << 1) | ((w3 >> 15) & 1);
  const int major = bits == 1 ? 1 : bits == 3 ? 2 : bits == 7 ? 3 : 0;
  const int minor = static_cast<int>((w5 >> 24) & 3);
  const bool single_core = (w3 & 1) != 0;

  std::string name;
  switch (pkg) {
    case 0:
      name = single_core ? "ESP32-S0WDQ6" : "ESP32-D0WDQ6";
      break;
    case 1:
      name = single_core ? "ESP32-S0WD" : "ESP32-D0WD";
      break;
    case 2:
      name = "ESP32-D2WD";
      break;
    case 4:
      name = "ESP32-U4WDH";
      break;
    case 5:
      name = major == 3 ? "ESP32-PICO-V3" : "ESP32-PICO-D4";
      break;
    case 6:
      name = "ESP32-PICO-V3-02";
      break;
    case 7:
      name = "ESP32-D0WDR2-V3";
      break;
    default:
      name = "unknown ESP32";
  }
  // D0WD names get "-V3" on major 3, except ESP32-D0WDR2-V3, which already carries it.
  if (name.rfind("ESP32-D0WD", 0) == 0 && name != "ESP32-D0WDR2-V3" && major == 3) name += "-V3";

  std::string features = "WiFi";
  if (((w3 >> 1) & 1) == 0) features += ", BT";
  features += single_core ? ", Single Core" : ", Dual Core";
  // When bit 13 is set, bit 12 picks between the 160MHz and 240MHz text; otherwise no frequency is
  // listed.
  if ((w3 >> 13) & 1) features += ((w3 >> 12) & 1) ? ", 160MHz" : ", 240MHz";
  if (pkg == 2 || pkg == 4 || pkg == 5 || pkg == 6) features += ", Embedded Flash";
  if (pkg == 6) features += ", Embedded PSRAM";
  if ((r.efuse[4] >> 8) & 0x1F) features += ", VRef calibration in efuse";
  if ((w3 >> 14) & 1) features += ", BLK3 partially reserved";
  static constexpr const char* schemes[] = {"None", "3/4", "Repeat (UNSUPPORTED)", "Invalid"};
  // The low two bits of eFuse word 6 index the four scheme names, so the index always stays in
  // range.
  features += std::string(", Coding Scheme ") + schemes[r.efuse[6] & 3];

  // baud times the divider's low 20 bits, divided by 1e6: a divider of 347 at 115200 gives 39.97,
  // above 33, so 40MHz.
  const double crystal = static_cast<double>(baud) * (r.uart_clk_div & 0xFFFFF) / 1e6;
  const std::uint32_t w1 = r.efuse[1], w2 = r.efuse[2];
  // The MAC takes the low two bytes of eFuse word 2 first, then word 1 from its high byte down.
  return {format("Chip is %s (revision v%d.%d)", name.c_str(), major, minor),
          "Features: " + features, crystal > 33 ? "Crystal is 40MHz" : "Crystal is 26MHz",
          format("MAC: %02x:%02x:%02x:%02x:%02x:%02x", (w2 >> 8) & 0xFF, w2 & 0xFF,
                 (w1 >> 24) & 0xFF, (w1 >> 16) & 0xFF, (w1 >> 8) & 0xFF, w1 & 0xFF)};
}

std::string rom_bauds_text() {
  std::string s;
  for (int b : ROM_BAUDS) s += (s.empty() ? "" : ", ") + std::to_string(b);
  return s;
}

std::string writing_line(std::uint32_t address, unsigned percent) {
  return format("Writing at 0x%08x... (%u %%)", address, percent);
}

// The maker is the low byte and the capacity is bits 16 to 23, read as log2 of the size. 0x16
// gives 4 MB, and 0x18 or more is capped at 16 MB. A maker of 0x00 or 0xFF, or a capacity outside
// 0x12 to 0x20, yields no size.
std::optional<std::uint32_t> flash_size_from_id(std::uint32_t jedec_id) {
  const std::uint32_t maker = jedec_id & 0xFF;
  const std::uint32_t capacity = (jedec_id >> 16) & 0xFF;
  if (maker == 0x00 || maker == 0xFF || capacity < 0x12 || capacity > 0x20) return std::nullopt;
  return capacity >= 0x18 ? MAX_FLASH_SIZE : 1u << capacity;
}

WriteReport write_flash(SerialPort& port, std::string image, const WriteOptions& o,
                        const Output& out) {
  // Runs before the loader is created, so a refused request sends nothing to the port.
  check_request(image, o);
  const auto line = [&out](const std::string& text) { out(text + "\n"); };
  const auto writing = [&o, &line](std::uint32_t address, std::uint32_t seq, std::uint32_t blocks) {
    // Counts seq + 1 so the last block reports 100: with 10 blocks, block 0 shows 10%.
    const unsigned percent = 100 * (seq + 1) / blocks;
    if (o.progress) o.progress(percent);
    line(writing_line(address, percent));
  };
  RomLoader loader(port, o.limits, o.stop, line);

  line("Serial port " + port.path());
  out("Connecting...");
  loader.connect(out);
  out("\n");
  // The magic is checked before any ESP32-specific register is read.
  const std::uint32_t magic = loader.read_reg(CHIP_MAGIC_REG);
  if (magic != ESP32_MAGIC) {
    throw EspError(EspError::Kind::chip, "This chip is not an ESP32 (chip magic value " +
                                             hex32(magic) + ", expected " + hex32(ESP32_MAGIC) +
                                             ")");
  }
  line("Detecting chip type... ESP32");
  for (const auto& l : describe_esp32(read_chip(loader))) line(l);
  if (o.baud != ROM_BAUD) {
    line("Changing baud rate to " + std::to_string(o.baud));
    loader.change_baud(o.baud);
    line("Changed.");
  }
  line("Enabling default SPI flash mode...");
  loader.spi_attach();
  const std::uint32_t id = loader.flash_id();
  line(format("Manufacturer: %02x", id & 0xFF));
  line(format("Device: %02x%02x", (id >> 8) & 0xFF, (id >> 16) & 0xFF));
  const auto detected = flash_size_from_id(id);
  const std::uint32_t flash_size = detected.value_or(MIN_FLASH_SIZE);
  if (detected) {
    line("Detected flash size: " + size_text(flash_size));
  } else {
    line("Warning: the flash id names no size; taking " + size_text(flash_size) +
         ", the least this module carries");
  }
  // The flash ignores the address bits it lacks: past its end, a write lands on its start.
  const std::uint64_t erase_end =
      static_cast<std::uint64_t>(o.offset) + round_up(image.size(), FLASH_SECTOR_SIZE);
  if (erase_end > flash_size) {
    throw EspError(EspError::Kind::image,
                   format("The image does not fit in the %s flash: %zu bytes at 0x%08x end at "
                          "0x%08llx, past its last address 0x%08x; nothing was erased",
                          size_text(flash_size).c_str(), image.size(), o.offset,
                          static_cast<unsigned long long>(erase_end - 1), flash_size - 1));
  }
  line("Configuring flash size...");
  loader.spi_set_params(flash_size);

  // Padded to whole words with erased bytes, as the loader's MD5 covers them.
  image.resize(round_up(image.size(), 4), '\xFF');
  const auto size = static_cast<std::uint32_t>(image.size());
  line(format("Flash will be erased from 0x%08x to 0x%08x...", o.offset,
              o.offset + round_up(size, FLASH_SECTOR_SIZE) - 1));

  WriteReport report;
  report.image_bytes = size;
  const auto erase_start = Clock::now();
  Clock::time_point write_start;
  if (o.compress) {
    const std::string packed = deflate_image(image);
    report.payload_bytes = packed.size();
    const auto blocks =
        static_cast<std::uint32_t>((packed.size() + FLASH_WRITE_SIZE - 1) / FLASH_WRITE_SIZE);
    line(format("Compressed %u bytes to %zu...", size, packed.size()));
    // The loader gets the uncompressed size rounded to FLASH_WRITE_SIZE, and the count of
    // compressed blocks.
    loader.flash_defl_begin(round_up(size, FLASH_WRITE_SIZE), blocks, FLASH_WRITE_SIZE, o.offset);
    write_start = Clock::now();
    line(format("Took %.2fs to erase flash block",
                std::chrono::duration<double>(write_start - erase_start).count()));
    UnpackCounter counter;
    std::uint32_t written = 0;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
      const std::string_view block =
          std::string_view(packed).substr(seq * FLASH_WRITE_SIZE, FLASH_WRITE_SIZE);
      check_stop(o);
      // Shows the flash address as the offset plus the image bytes already carried by earlier
      // blocks.
      writing(o.offset + written, seq, blocks);
      // The counter is fed in block order before each send, so the loader receives the image byte
      // count of this block.
      const std::uint32_t unpacked = counter.feed(block);
      loader.flash_defl_block(block, seq, unpacked);
      written += unpacked;
    }
  } else {
    const std::uint32_t blocks = (size + FLASH_WRITE_SIZE - 1) / FLASH_WRITE_SIZE;
    // Counts whole blocks because the last block is padded to full size.
    report.payload_bytes = static_cast<std::uint64_t>(blocks) * FLASH_WRITE_SIZE;
    line("Erasing flash...");
    loader.flash_begin(size, blocks, FLASH_WRITE_SIZE, o.offset);
    write_start = Clock::now();
    line(format("Took %.2fs to erase flash block",
                std::chrono::duration<double>(write_start - erase_start).count()));
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
      std::string block = image.substr(seq * FLASH_WRITE_SIZE, FLASH_WRITE_SIZE);
      block.resize(FLASH_WRITE_SIZE, '\xFF');  // the last block, filled with erased bytes
      check_stop(o);
      writing(o.offset + seq * FLASH_WRITE_SIZE, seq, blocks);
      loader.flash_block(block, seq);
    }
  }
  report.write_seconds = std::chrono::duration<double>(Clock::now() - write_start).count();
  // The rate uses the padded uncompressed size, which is why the compressed line calls it
  // effective.
  const std::string rate = rate_text(size, report.write_seconds);
  if (o.compress) {
    line(format("Wrote %u bytes (%llu compressed) at 0x%08x in %.1f seconds%s...", size,
                static_cast<unsigned long long>(report.payload_bytes), o.offset,
                report.write_seconds, rate.empty() ? "" : (" (effective " + rate + ")").c_str()));
  } else {
    line(format("Wrote %llu bytes at 0x%08x in %.1f seconds%s...",
                static_cast<unsigned long long>(report.payload_bytes), o.offset,
                report.write_seconds, rate.empty() ? "" : (" (" + rate + ")").c_str()));
  }

  const std::string expected = md5_hex(image);
  // The loader hashes the same padded range that was hashed locally.
  const std::string actual = loader.flash_md5(o.offset, size);
  if (actual != expected) {
    line("File  md5: " + expected);
    line("Flash md5: " + actual);
    throw EspError(EspError::Kind::verify, "MD5 of file does not match data in flash!");
  }
  line("Hash of data verified.");
  line("");
  line("Leaving...");
  if (o.run_after) {
    line("Soft resetting...");
    // An empty write first, as the loader leaves only from its flash download mode.
    loader.flash_begin(0, 0, FLASH_WRITE_SIZE, 0);
    loader.flash_end(true);
  } else {
    line("Staying in bootloader.");
  }
  // Taken from the loader's running count of bytes it sent.
  report.wire_bytes = loader.bytes_sent();
  return report;
}

}  // namespace orvane::esp
