/*
 * Models the ESP32 ROM serial loader. feed() decodes SLIP frames from the host, packet() checks
 * each request's header and dispatches it by opcode, and reply() SLIP-encodes the answers it hands
 * to send_. A flash write is a session: begin() erases the target sectors and records the offset,
 * size and block size, data_block() checks each numbered block and stores it (inflating it when
 * deflated), and an end command closes the session. The flash is a vector of 0xFF-erased bytes in
 * which writes can only clear bits, reached through at() so addresses wrap at the real size.
 * WRITE_REG updates the SPI controller registers kept in a map, and setting the command register's
 * USR bit runs a user command at once.
 */
#include "emulator/esp_rom.h"

#include <zlib.h>

#include <algorithm>

#include "platform/digest.h"

namespace orvane::emu {
namespace {

constexpr std::uint8_t SLIP_END = 0xC0;
constexpr std::uint8_t SLIP_ESC = 0xDB;

enum Op : std::uint8_t {
  FLASH_BEGIN = 0x02,
  FLASH_DATA = 0x03,
  FLASH_END = 0x04,
  MEM_BEGIN = 0x05,
  MEM_END = 0x06,
  MEM_DATA = 0x07,
  SYNC = 0x08,
  WRITE_REG = 0x09,
  READ_REG = 0x0A,
  SPI_SET_PARAMS = 0x0B,
  SPI_ATTACH = 0x0D,
  READ_FLASH_SLOW = 0x0E,
  CHANGE_BAUDRATE = 0x0F,
  FLASH_DEFL_BEGIN = 0x10,
  FLASH_DEFL_DATA = 0x11,
  FLASH_DEFL_END = 0x12,
  SPI_FLASH_MD5 = 0x13,
};

// Error codes of the ROM's status bytes.
constexpr std::uint8_t ERR_INVALID = 0x05;
constexpr std::uint8_t ERR_FAILED = 0x06;
constexpr std::uint8_t ERR_CHECKSUM = 0x07;
constexpr std::uint8_t ERR_DEFLATE = 0x0B;

constexpr std::uint32_t SECTOR = 0x1000;

// The SPI flash controller: a user command runs when the host sets CMD's USR bit; its command
// byte is in USR2, the length of its read phase in MISO_DLEN, what it read in W0...
constexpr std::uint32_t SPI_BASE = 0x3FF42000;
constexpr std::uint32_t SPI_CMD = SPI_BASE + 0x00;
constexpr std::uint32_t SPI_USR = SPI_BASE + 0x1C;
constexpr std::uint32_t SPI_USR2 = SPI_BASE + 0x24;
constexpr std::uint32_t SPI_MISO_DLEN = SPI_BASE + 0x2C;
constexpr std::uint32_t SPI_W0 = SPI_BASE + 0x80;
constexpr std::uint32_t SPI_REGS_END = SPI_BASE + 0x100;
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;
constexpr std::uint32_t SPI_USR_MISO = 1u << 28;
constexpr std::uint32_t SPI_DATA_BYTES = 64;  // W0..W15
constexpr std::uint8_t FLASH_READ_ID = 0x9F;

// Only word-aligned addresses inside the controller's 0x100-byte window are kept in spi_regs_. Any
// other address reads from register_value(), and writes to it are ignored.
bool is_spi_register(std::uint32_t addr) {
  return addr >= SPI_BASE && addr < SPI_REGS_END && addr % 4 == 0;
}

// Reads four bytes at `at` as a little-endian value, so bytes 01 02 00 00 give 0x0201. Callers
// check the size before calling.
std::uint32_t u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  }
  return v;
}

void put_u16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Register values of an ESP32-D0WD-V3 (revision 3.0, 40 MHz crystal).
std::uint32_t register_value(std::uint32_t addr) {
  switch (addr) {
    case 0x40001000:
      return 0x00F01D83;  // the ESP32's chip magic value
    case 0x3FF5A004:
      return 0x12345600;  // MAC words
    case 0x3FF5A008:
      return 0x0000240A;
    case 0x3FF5A00C:
      return 0x0000A200;  // package D0WD, revision bit
    case 0x3FF5A010:
      return 0x00000000;
    case 0x3FF5A014:
      return 0xF0100000;
    case 0x3FF5A018:
      return 0x00000344;
    case 0x3FF6607C:
      return 0x96042000;  // APB_CTL_DATE
    case 0x3FF40014:
      return 347;  // UART clock divider: a 40 MHz crystal at 115200 baud
    default:
      return 0;
  }
}

}  // namespace

// Owns the zlib stream for one deflated write. `ok` records whether inflateInit succeeded, so
// inflateEnd runs only on a stream that was initialized.
struct EspRom::Inflate {
  z_stream z{};
  bool ok = false;
  Inflate() { ok = inflateInit(&z) == Z_OK; }
  ~Inflate() {
    if (ok) inflateEnd(&z);
  }
};

// The flash starts as all 0xFF, the erased state, because store() can only clear bits.
EspRom::EspRom(Send send, std::function<bool()> gate, EspFaults faults, std::function<void()> drop)
    : send_(std::move(send)),
      gate_(std::move(gate)),
      faults_(faults),
      drop_(std::move(drop)),
      flash_(ESP_FLASH_SIZE, 0xFF) {}

EspRom::~EspRom() = default;

// Clears the decoder and the per-session flags only. Flash contents, the declared flash size, the
// SPI registers and the last image's offset and size survive, so written_image() still reports the
// previous write.
void EspRom::reset_session() {
  in_frame_ = escape_ = bad_frame_ = false;
  frame_.clear();
  attached_ = false;
  left_loader_ = false;
  silent_ = false;
  writing_ = false;
  inflate_.reset();
}

// A frame runs from one END byte to the next: C0 01 DB DC 02 C0 yields the frame 01 C0 02. An
// escape followed by any other byte marks the frame bad, and the frame is then dropped at its END.
void EspRom::feed(std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b == SLIP_END) {
      // One byte both ends a frame and may start the next ("... C0 C0 ...").
      if (in_frame_ && !frame_.empty() && !bad_frame_) {
        const std::string p = std::move(frame_);
        frame_.clear();
        // When the gate refuses, the packet and every remaining byte of this input are discarded,
        // and the decoder is left with frame_ already cleared.
        if (gate_ && !gate_()) return;
        packet(p);
      }
      in_frame_ = true;
      escape_ = bad_frame_ = false;
      frame_.clear();
    } else if (!in_frame_) {
      continue;  // noise before a frame
    } else if (escape_) {
      escape_ = false;
      if (b == 0xDC) {
        frame_ += static_cast<char>(SLIP_END);
      } else if (b == 0xDD) {
        frame_ += static_cast<char>(SLIP_ESC);
      } else {
        bad_frame_ = true;
      }
    } else if (b == SLIP_ESC) {
      escape_ = true;
    } else {
      frame_ += ch;
    }
  }
}

// A response is direction 0x01, op, a 16-bit length, the 32-bit value, the data, then four status
// bytes (failure flag, error code, two zeros). The length counts the data plus those four bytes,
// so reply(READ_REG, v) carries length 4 and 12 bytes before escaping. C0 is then sent as DB DC
// and DB as DB DD, between two C0 bytes.
void EspRom::reply(std::uint8_t op, std::uint32_t value, std::string_view data,
                   std::uint8_t error) {
  std::string p;
  p += static_cast<char>(0x01);
  p += static_cast<char>(op);
  put_u16(p, static_cast<std::uint16_t>(data.size() + 4));
  put_u32(p, value);
  p.append(data);
  p += static_cast<char>(error ? 1 : 0);
  p += static_cast<char>(error);
  p += '\0';
  p += '\0';
  std::string out(1, static_cast<char>(SLIP_END));
  for (char c : p) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == SLIP_END) {
      out += static_cast<char>(SLIP_ESC);
      out += static_cast<char>(0xDC);
    } else if (b == SLIP_ESC) {
      out += static_cast<char>(SLIP_ESC);
      out += static_cast<char>(0xDD);
    } else {
      out += c;
    }
  }
  out += static_cast<char>(SLIP_END);
  send_(out);
}

void EspRom::packet(std::string_view p) {
  if (left_loader_ || silent_) return;  // running the user code, or a fault: no answers
  // A request starts with direction byte 0 and an 8-byte header (op, 16-bit length, 32-bit
  // checksum). Shorter frames and frames with any other direction byte get no reply.
  if (p.size() < 8 || p[0] != 0) return;
  const auto op = static_cast<std::uint8_t>(p[1]);
  const std::size_t size = static_cast<std::uint8_t>(p[2]) |
                           (static_cast<std::size_t>(static_cast<std::uint8_t>(p[3])) << 8);
  const std::uint32_t checksum = u32(p, 4);
  const std::string_view data = p.substr(8);
  // The declared length must match the body exactly. A 4-byte body declared as 8 gets ERR_INVALID.
  if (data.size() != size) {
    reply(op, 0, {}, ERR_INVALID);
    return;
  }
  switch (op) {
    case SYNC: {
      static const std::string expected =
          std::string("\x07\x07\x12\x20", 4) + std::string(32, 0x55);
      if (data != expected) {
        reply(op, 0, {}, ERR_INVALID);
        return;
      }
      for (int i = 0; i < 8; ++i) reply(op, 0x20120707);
      return;
    }
    case READ_REG: {
      if (data.size() < 4) return reply(op, 0, {}, ERR_INVALID);
      const std::uint32_t addr = u32(data, 0);
      // A SPI register reads what was last written or computed. One never touched reads 0, because
      // map::operator[] inserts a zero.
      return reply(op, is_spi_register(addr) ? spi_regs_[addr] : register_value(addr));
    }
    case WRITE_REG:
      // One or more groups of address, value, mask and delay.
      if (data.size() < 16) return reply(op, 0, {}, ERR_INVALID);
      // Bytes left over after the last full 16-byte group are ignored, and each group's delay word
      // is never used.
      for (std::size_t group = 0; group + 16 <= data.size(); group += 16) {
        write_register(u32(data, group), u32(data, group + 4), u32(data, group + 8));
      }
      return reply(op, 0);
    case CHANGE_BAUDRATE:
    case MEM_BEGIN:
    case MEM_DATA:
      // These are acknowledged without effect: the line speed stays the same and memory download
      // data is not kept.
      return reply(op, 0);
    case SPI_ATTACH:
      attached_ = true;
      return reply(op, 0);
    case SPI_SET_PARAMS:
      if (data.size() < 24) return reply(op, 0, {}, ERR_INVALID);
      // Any size is taken; addresses past the real flash then wrap around (see at()).
      if (u32(data, 4) == 0) return reply(op, 0, {}, ERR_FAILED);
      // From here on, the bounds checks in begin(), MD5 and flash reads use this declared size,
      // not ESP_FLASH_SIZE.
      flash_size_ = u32(data, 4);
      return reply(op, 0);
    case FLASH_BEGIN:
    case FLASH_DEFL_BEGIN:
      return begin(data, op == FLASH_DEFL_BEGIN, op);
    case FLASH_DATA:
    case FLASH_DEFL_DATA:
      return data_block(data, checksum, op == FLASH_DEFL_DATA, op);
    case FLASH_END:
    case FLASH_DEFL_END:
    case MEM_END:
      reply(op, 0);
      // Any of these starts code: the chip leaves its loader until the port is opened again.
      if (op == MEM_END || (data.size() >= 4 && u32(data, 0) <= 1)) left_loader_ = true;
      writing_ = false;
      return;
    case SPI_FLASH_MD5: {
      if (data.size() < 8) return reply(op, 0, {}, ERR_INVALID);
      const std::uint32_t addr = u32(data, 0);
      const std::uint32_t n = u32(data, 4);
      // The check compares n with flash_size_ - addr instead of computing addr + n, so large
      // values cannot wrap. With 0x400000 declared, addr 0x3FF000 and n 0x2000 fail.
      if (addr > flash_size_ || n > flash_size_ - addr) return reply(op, 0, {}, ERR_FAILED);
      const std::string bytes = read(addr, n);
      std::string text = md5_hex(bytes);
      // The fault flips the first hex digit, so the digest names other contents but keeps its
      // 32-character form.
      if (faults_.bad_md5) text[0] = text[0] == '0' ? '1' : '0';
      return reply(op, 0, text);
    }
    case READ_FLASH_SLOW: {
      if (data.size() < 8) return reply(op, 0, {}, ERR_INVALID);
      const std::uint32_t addr = u32(data, 0);
      const std::uint32_t n = u32(data, 4);
      if (n > 64 || addr > flash_size_ || n > flash_size_ - addr) {
        return reply(op, 0, {}, ERR_FAILED);
      }
      std::string out = read(addr, n);
      // The reply always carries 64 data bytes, padded with zeros past n.
      out.resize(64, '\0');
      return reply(op, 0, out);
    }
    default:
      // A command this ROM does not have (GET_SECURITY_INFO on an ESP32): the ROM answers it
      // as a failed command, several times over.
      for (int i = 0; i < 8; ++i) reply(0x00, 0, {}, ERR_INVALID);
      return;
  }
}

void EspRom::begin(std::string_view data, bool deflate, std::uint8_t op) {
  // The body is size, block count, block size and offset. SPI_ATTACH must come first. A zero block
  // size fails, and so does a zero block count with a nonzero size.
  if (data.size() < 16) return reply(op, 0, {}, ERR_INVALID);
  if (!attached_) return reply(op, 0, {}, ERR_FAILED);  // SPI flash not attached
  const std::uint32_t size = u32(data, 0);
  const std::uint32_t blocks = u32(data, 4);
  const std::uint32_t block_size = u32(data, 8);
  const std::uint32_t offset = u32(data, 12);
  if (offset > flash_size_ || size > flash_size_ - offset || block_size == 0 ||
      (blocks == 0 && size != 0)) {
    return reply(op, 0, {}, ERR_FAILED);
  }
  // The ROM erases every sector of the region before it answers.
  const std::uint32_t first = offset - offset % SECTOR;
  const std::uint32_t last = std::min(flash_size_, (offset + size + SECTOR - 1) / SECTOR * SECTOR);
  for (std::uint32_t a = first; a < last; a += SECTOR) {
    std::fill_n(&at(a), SECTOR, 0xFF);
  }
  writing_ = true;
  deflate_ = deflate;
  offset_ = offset;
  size_ = size;
  block_size_ = block_size;
  next_seq_ = 0;
  written_ = 0;
  inflate_.reset();
  if (deflate) inflate_ = std::make_unique<Inflate>();
  image_offset_ = offset;
  // For a deflated write, `size` is the uncompressed length, and image_size_ grows with each
  // inflated chunk instead of covering the whole region.
  image_size_ = deflate ? 0 : size;
  reply(op, 0);
}

void EspRom::data_block(std::string_view data, std::uint32_t checksum, bool deflate,
                        std::uint8_t op) {
  if (data.size() < 16) return reply(op, 0, {}, ERR_INVALID);
  const std::uint32_t len = u32(data, 0);
  const std::uint32_t seq = u32(data, 4);
  const std::string_view payload = data.substr(16);
  if (len != payload.size()) return reply(op, 0, {}, ERR_INVALID);
  // The fault checks run before the checksum and session checks, so they trigger by sequence
  // number even on blocks that would fail later.
  if (faults_.drop_at_block == seq && drop_) return drop_();
  // silent_ stays set until reset_session(), and packet() drops every request until then.
  if (faults_.silent_at_block && seq >= *faults_.silent_at_block) {
    silent_ = true;
    return;
  }
  // With nak_times unset, value_or(1) keeps this true, so the block is refused on every send. When
  // it is set, it counts down: 2 refuses the first two sends.
  if (faults_.nak_block == seq && faults_.nak_times.value_or(1) > 0) {
    if (faults_.nak_times) --*faults_.nak_times;
    return reply(op, 0, {}, ERR_CHECKSUM);
  }
  // The checksum is 0xEF XORed with every payload byte, compared with the low byte of the header's
  // checksum. A payload of 01 02 gives 0xEC.
  std::uint8_t chk = 0xEF;
  for (char c : payload) chk ^= static_cast<std::uint8_t>(c);
  if (chk != (checksum & 0xFF)) return reply(op, 0, {}, ERR_CHECKSUM);
  if (!writing_ || deflate != deflate_) return reply(op, 0, {}, ERR_FAILED);
  // Blocks must arrive in order from 0. A resend of a block already accepted is refused, because
  // next_seq_ has moved past it.
  if (seq != next_seq_) return reply(op, 0, {}, ERR_INVALID);
  if (!deflate) {
    // Plain blocks are placed by sequence number times block_size_. Bytes beyond the declared
    // flash size are dropped by store().
    store(offset_ + seq * block_size_, reinterpret_cast<const std::uint8_t*>(payload.data()),
          payload.size());
  } else {
    auto& z = inflate_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    std::uint8_t out[16384];
    // Inflation runs through a 16 KiB buffer until the input is used up. Z_BUF_ERROR only means no
    // progress was possible, so it is not treated as a failure. Output past the size given to
    // begin() fails with ERR_DEFLATE. Bytes stored before any error stay in flash, and next_seq_
    // does not advance.
    while (z.avail_in > 0) {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return reply(op, 0, {}, ERR_DEFLATE);
      const std::size_t produced = sizeof out - z.avail_out;
      if (written_ + produced > size_) return reply(op, 0, {}, ERR_DEFLATE);
      store(offset_ + written_, out, produced);
      written_ += static_cast<std::uint32_t>(produced);
      image_size_ = written_;
      if (r == Z_STREAM_END || (produced == 0 && r == Z_BUF_ERROR)) break;
    }
  }
  ++next_seq_;
  reply(op, 0);
}

void EspRom::store(std::uint32_t addr, const std::uint8_t* bytes, std::size_t n) {
  // Each byte is ANDed into flash, because programming can only clear bits, so a region that was
  // not erased keeps its 0 bits. Addresses at or past the declared size are skipped.
  for (std::size_t i = 0; i < n && addr + i < flash_size_; ++i) {
    at(static_cast<std::uint32_t>(addr + i)) &= bytes[i];
  }
}

std::string EspRom::read(std::uint32_t addr, std::uint32_t n) const {
  std::string out(n, '\0');
  for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(at(addr + i));
  return out;
}

void EspRom::write_register(std::uint32_t addr, std::uint32_t value, std::uint32_t mask) {
  if (!is_spi_register(addr)) return;  // the rest of the chip is not modelled
  auto& reg = spi_regs_[addr];
  // Only the bits set in the mask change: reg 0xFF00 with value 0x0011 and mask 0x00FF gives
  // 0xFF11.
  reg = (reg & ~mask) | (value & mask);
  if (addr == SPI_CMD && (reg & SPI_CMD_USR)) spi_user_command();
}

void EspRom::spi_user_command() {
  const auto command = static_cast<std::uint8_t>(spi_regs_[SPI_USR2] & 0xFF);
  if (spi_regs_[SPI_USR] & SPI_USR_MISO) {
    // MISO_DLEN holds the read length in bits minus one. A value of 23 gives 24 bits, which is 3
    // bytes, and the count is capped at 64 bytes.
    const std::uint32_t bits = (spi_regs_[SPI_MISO_DLEN] & 0xFFFFFF) + 1;
    const std::uint32_t bytes = std::min((bits + 7) / 8, SPI_DATA_BYTES);
    // The flash shifts out its id for a read-id and zeros (an idle status) for anything else.
    std::uint8_t in[SPI_DATA_BYTES] = {};
    if (command == FLASH_READ_ID) {
      for (int i = 0; i < 3; ++i) in[i] = static_cast<std::uint8_t>(ESP_FLASH_JEDEC_ID >> (8 * i));
    }
    for (std::uint32_t i = 0; i < bytes; ++i) {
      // Bytes are packed little-endian into W0, W1 and onward, so byte 5 lands in bits 8 to 15 of
      // W1. Bytes past the count keep their old values.
      auto& w = spi_regs_[SPI_W0 + i / 4 * 4];
      const std::uint32_t shift = 8 * (i % 4);
      w = (w & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(in[i]) << shift);
    }
  }
  // Clearing USR is what a host polling CMD sees as the command being finished.
  spi_regs_[SPI_CMD] &= ~SPI_CMD_USR;  // done at once
}

// Copies bytes instead of ANDing them, and bounds the copy by the chip's real size rather than the
// declared one.
void EspRom::load(std::uint32_t addr, const std::vector<std::uint8_t>& image) {
  for (std::size_t i = 0; i < image.size() && addr + i < ESP_FLASH_SIZE; ++i) {
    flash_[addr + i] = image[i];
  }
}

std::vector<std::uint8_t> EspRom::written_image() const {
  std::uint32_t end = image_offset_ + image_size_;
  while (end > image_offset_ && at(end - 1) == 0xFF) --end;
  const std::string bytes = read(image_offset_, end - image_offset_);
  return {bytes.begin(), bytes.end()};
}

}  // namespace orvane::emu
