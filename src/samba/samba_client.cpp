/*
 * Speaks the SAM-BA monitor's text protocol over a serial port: a command letter, eight hex digits
 * of address, an optional comma and value, then '#'. connect() must come first; it waits for the
 * port to settle, passes the N# handshake and reads the V# version text. Every write-type command
 * passes guard() before anything is sent. guard() limits writes to SRAM, application flash from
 * APP_BASE and a few registers, and checks erase and page-write commands against nvm_addr_, which
 * write_word keeps. Reads wait until the earlier of their own limit and the optional run-wide
 * deadline.
 */
#include "samba/samba_client.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace orvane::samba {

namespace {

using Clock = std::chrono::steady_clock;

// Longest reply without a length field (V#).
constexpr std::size_t MAX_LINE = 255;
// Largest piece of one R: below 4 KB and never a multiple of 64.
constexpr std::uint32_t READ_PIECE = 4095;

// The sum is taken in 64 bits so that it cannot wrap. Address 0xFFFFFFF0 with size 0x20 ends past
// 2^32 and fails, instead of comparing as 0x10.
bool in_range(std::uint32_t addr, std::uint64_t size, std::uint32_t base, std::uint32_t len) {
  return addr >= base && std::uint64_t{addr} + size <= std::uint64_t{base} + len;
}

bool in_sram(std::uint32_t addr, std::uint64_t size) {
  return in_range(addr, size, SRAM_BASE, SRAM_SIZE);
}

// Eight uppercase digits, zero-padded: 0x2000 gives "00002000".
std::string hex8(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// A reply shown in an error: printable bytes as they are, others as \xNN.
std::string shown(std::string_view bytes) {
  std::string out;
  // At most 40 bytes are shown, followed by "..." for a longer reply, so noise cannot swamp the
  // message.
  for (unsigned char c : bytes.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (bytes.size() > 40) out += "...";
  return out;
}

}  // namespace

// Processes each byte high bit first. Passing a previous result as `crc` continues the CRC over
// further data.
std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Reads the letters between "[Arduino:" and the next ']'. "v2.0 [Arduino:XYZ]" sets all three
// flags, while a text without the tag or without the closing bracket sets none.
Extensions parse_extensions(std::string_view version) {
  Extensions e;
  constexpr std::string_view tag = "[Arduino:";
  const auto at = version.find(tag);
  if (at == std::string_view::npos) return e;
  const auto end = version.find(']', at);
  if (end == std::string_view::npos) return e;
  for (char c : version.substr(at + tag.size(), end - at - tag.size())) {
    e.erase |= c == 'X';
    e.program |= c == 'Y';
    e.checksum |= c == 'Z';
  }
  return e;
}

// handshake_tries is a count and is not scaled.
void SambaLimits::scale(double factor) {
  factor = std::clamp(factor, 0.0, 1.0);
  for (milliseconds* m : {&settle, &handshake, &reply, &read, &send, &program, &checksum, &erase}) {
    *m = milliseconds(static_cast<long long>(static_cast<double>(m->count()) * factor));
  }
}

SambaClient::SambaClient(std::unique_ptr<SerialPort> port, SambaLimits limits)
    : port_(std::move(port)), limits_(limits) {}

SambaClient::~SambaClient() {
  close();
}

void SambaClient::close() {
  if (!port_) return;
  try {
    port_->close();
  } catch (const SerialError&) {
    // A device that reset or went away fails its close; nothing is left to do with it.
  }
}

// Returns the earlier of now + limit and the run-wide deadline, when one is set.
Clock::time_point SambaClient::deadline_for(milliseconds limit) const {
  const auto d = Clock::now() + limit;
  return deadline_ ? std::min(d, *deadline_) : d;
}

void SambaClient::guard(char cmd, std::uint32_t addr, std::uint32_t value) const {
  // Throws before anything is sent, naming the command and both of its operands in hex.
  const auto refuse = [&](const std::string& why) {
    throw SambaRefused("refused " + std::string(1, cmd) + " " + hex8(addr) + "," + hex8(value) +
                       ": " + why);
  };
  switch (cmd) {
    case 'S':
      if (!in_sram(addr, value)) refuse("data goes to SRAM only");
      return;
    case 'X':
      if (addr != APP_BASE) refuse("the erase starts at 0x2000 only");
      return;
    case 'Y':
      // With value 0, Y names the source buffer, which needs only its first byte in SRAM. Any
      // other value is a flash write, which must be page-aligned, start at or above APP_BASE and
      // end by FLASH_SIZE.
      if (value == 0) {
        if (!in_sram(addr, 1)) refuse("the source buffer is in SRAM");
      } else if (addr < APP_BASE || addr % PAGE_SIZE != 0 || value % PAGE_SIZE != 0 ||
                 std::uint64_t{addr} + value > FLASH_SIZE) {
        refuse("whole pages inside the application area only");
      }
      return;
    case 'W':
      break;
    default:
      refuse("not a command this client sends");
  }
  // W: a 32-bit store.
  if (in_sram(addr, 4)) return;
  // A store below FLASH_SIZE goes to the page buffer, so it must be word-aligned and inside the
  // application area.
  if (addr < FLASH_SIZE) {
    if (addr < APP_BASE || addr % 4 != 0) refuse("page buffer stores at 0x2000 and above only");
    return;
  }
  switch (addr) {
    case NVMCTRL_CTRLA: {
      const std::uint32_t command = value & 0x7F;
      // The key must fill bits 8 to 15, with nothing above bit 15, before the command in bits 0 to
      // 6 is looked at.
      if ((value & 0xFF00) != NVM_KEY || (value & ~0xFFFFu) != 0) refuse("not a keyed command");
      if (command == NVM_PBC) return;
      if (command != NVM_ER && command != NVM_WP) refuse("only erase row and write page");
      // nvm_addr_ is a halfword address and is doubled here. After a store at 0x2040 it holds
      // 0x1020, and 0x2040 passes. With no ADDR write or store before, the command is refused.
      if (!nvm_addr_ || *nvm_addr_ * 2 < APP_BASE || *nvm_addr_ * 2 >= FLASH_SIZE) {
        refuse("the NVM address is not inside the application area");
      }
      return;
    }
    case NVMCTRL_CTRLB:
    case NVMCTRL_INTFLAG:
    case NVMCTRL_STATUS:
    case NVMCTRL_ADDR:
      return;
    case AIRCR:
      if (value != AIRCR_RESET) refuse("only the reset request");
      return;
    default:
      refuse("not a register this client writes");
  }
}

void SambaClient::write_raw(std::string_view bytes) {
  try {
    port_->write(bytes);
  } catch (const SerialError& e) {
    throw SambaError(std::string("device not reachable: ") + e.what());
  }
}

// send('W', 0x2000, 5) sends "W00002000,00000005#", while N and V carry no address and go out as
// "N#" and "V#".
void SambaClient::send(char cmd, std::uint32_t addr, std::optional<std::uint32_t> value) {
  std::string text(1, cmd);
  if (cmd != 'N' && cmd != 'V') text += hex8(addr);
  if (value) text += "," + hex8(*value);
  text += '#';
  // Bytes that nobody asked for (a stray line end, a late answer) must not be read as the
  // answer to this command.
  try {
    if (std::size_t stale = port_->bytes_waiting(); stale > 0) port_->read(stale);
  } catch (const SerialError& e) {
    throw SambaError(std::string("device not reachable: ") + e.what());
  }
  write_raw(text);
}

// A read may return fewer bytes than asked, so the loop gives each read the time left. An empty
// read or an expired deadline throws with the byte count received. The message quotes `limit`,
// even when the run-wide deadline was what cut the wait short.
std::string SambaClient::read_exact(std::size_t n, milliseconds limit, const char* what) {
  const auto deadline = deadline_for(limit);
  std::string got;
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::string part;
    try {
      port_->set_read_timeout(left);
      part = port_->read(n - got.size());
    } catch (const SerialError& e) {
      throw SambaError(std::string("device gone during ") + what + ": " + e.what());
    }
    if (part.empty()) break;
    got += part;
  }
  if (got.size() < n) {
    throw SambaError(std::string("no answer to ") + what + " within " +
                     std::to_string(limit.count()) + " ms (" + std::to_string(got.size()) + " of " +
                     std::to_string(n) + " bytes)");
  }
  return got;
}

// Reads byte by byte until the "\n\r" terminator, which is stripped. A line that reaches MAX_LINE
// bytes without it throws.
std::string SambaClient::read_line(milliseconds limit, const char* what) {
  const auto deadline = deadline_for(limit);
  std::string got;
  while (got.size() < MAX_LINE) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    got += read_exact(1, left, what);
    if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\n\r") == 0) {
      return got.substr(0, got.size() - 2);
    }
  }
  throw SambaError(std::string("no complete answer to ") + what + " within " +
                   std::to_string(limit.count()) + " ms: \"" + shown(got) + "\"");
}

void SambaClient::expect(std::string_view reply, milliseconds limit, const char* what) {
  const std::string got = read_exact(reply.size(), limit, what);
  if (got != reply) {
    throw SambaError(std::string("unexpected answer to ") + what + ": \"" + shown(got) + "\"");
  }
}

void SambaClient::connect() {
  std::this_thread::sleep_for(limits_.settle);
  // Each attempt sends a fresh N#, and the last failure is rethrown. A handshake_tries of 1 or
  // less allows a single attempt.
  for (int attempt = 1;; ++attempt) {
    send('N', 0, std::nullopt);
    try {
      expect("\n\r", limits_.handshake, "N#");
      break;
    } catch (const SambaError&) {
      if (attempt >= limits_.handshake_tries) throw;
    }
  }
  send('V', 0, std::nullopt);
  version_ = read_line(limits_.reply, "V#");
  if (version_.empty() || version_[0] != 'v') {
    throw SambaError("unexpected version text \"" + shown(version_) + "\"");
  }
  ext_ = parse_extensions(version_);
}

std::uint32_t SambaClient::read_word(std::uint32_t addr) {
  send('w', addr, 4);
  const std::string b = read_exact(4, limits_.reply, "w");
  std::uint32_t v = 0;
  // The bytes arrive least significant first: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<size_t>(i)]);
  return v;
}

std::uint16_t SambaClient::read_half(std::uint32_t addr) {
  // Sent with 4, like the word read, but only two bytes are read back, low byte first.
  send('h', addr, 4);
  const std::string b = read_exact(2, limits_.reply, "h");
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) |
                                    static_cast<std::uint8_t>(b[1]) << 8);
}

std::uint8_t SambaClient::read_byte(std::uint32_t addr) {
  send('o', addr, 4);
  return static_cast<std::uint8_t>(read_exact(1, limits_.reply, "o")[0]);
}

void SambaClient::write_word(std::uint32_t addr, std::uint32_t value) {
  // guard() sees nvm_addr_ as earlier stores left it, so an ADDR write or page buffer store must
  // come before the command it enables.
  guard('W', addr, value);
  send('W', addr, value);
  if (addr == NVMCTRL_ADDR) {
    nvm_addr_ = value & 0x3FFFFF;
  } else if (addr < FLASH_SIZE) {
    nvm_addr_ = addr / 2;  // a page buffer store loads ADDR too
  }
}

// The S header is followed by the raw bytes, and no answer is read.
void SambaClient::write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  guard('S', addr, size);
  send('S', addr, size);
  write_raw({reinterpret_cast<const char*>(data.data()), data.size()});
}

std::vector<std::uint8_t> SambaClient::read_memory(std::uint32_t addr, std::uint32_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  while (size > 0) {
    std::uint32_t piece = std::min(size, READ_PIECE);
    // A piece that is a multiple of 64 loses one byte: 128 bytes go as 127 then 1, and 8192 as
    // 4095, 4095 and 2.
    if (piece % 64 == 0) --piece;
    send('R', addr, piece);
    // The limit grows by one millisecond for each full 1024 bytes of the piece.
    const std::string b = read_exact(piece, limits_.read + milliseconds(piece / 1024), "R");
    out.insert(out.end(), b.begin(), b.end());
    addr += piece;
    size -= piece;
  }
  return out;
}

void SambaClient::erase_from(std::uint32_t addr) {
  guard('X', addr, 0);
  send('X', addr, std::nullopt);
  expect("X\n\r", limits_.erase, "X (erase)");
}

void SambaClient::set_program_source(std::uint32_t sram_addr) {
  guard('Y', sram_addr, 0);
  send('Y', sram_addr, 0);
  expect("Y\n\r", limits_.program, "Y");
}

void SambaClient::program_from_source(std::uint32_t dst, std::uint32_t size) {
  guard('Y', dst, size);
  send('Y', dst, size);
  expect("Y\n\r", limits_.program, "Y (write)");
}

std::uint16_t SambaClient::checksum(std::uint32_t addr, std::uint32_t size) {
  send('Z', addr, size);
  // The reply is 'Z', eight hex digits and "#\n\r". "Z0000ABCD#\n\r" gives 0xABCD, and digits of
  // either case are accepted. A bad digit, a wrong frame or a value above 0xFFFF throws.
  const std::string b = read_exact(12, limits_.checksum, "Z (checksum)");
  std::uint32_t value = 0;
  bool ok = b[0] == 'Z' && b.compare(9, 3, "#\n\r") == 0;
  for (std::size_t i = 1; ok && i < 9; ++i) {
    const char c = b[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    ok = d >= 0;
    value = (value << 4) | static_cast<std::uint32_t>(d & 0xF);
  }
  if (!ok || value > 0xFFFF) {
    throw SambaError("unexpected answer to Z (checksum): \"" + shown(b) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

void SambaClient::reset() {
  guard('W', AIRCR, AIRCR_RESET);
  send('W', AIRCR, AIRCR_RESET);
  // No reply is read before the port is closed.
  close();
}

}  // namespace orvane::samba
