/*
 * Implements the ROM loader client. Each request is framed as a header and payload, then
 * SLIP-encoded and written to the port. Incoming bytes go through `decoder_`, and each frame is
 * matched to the command that was asked for. The status bytes decide between a reply and an
 * EspError. `exchange` sits under every command; when a reply times out it sends a register read,
 * and the order of the answers tells a late reply from a lost request. `data_block` adds resending
 * on top of that. `decoder_` and the two byte counters persist across calls. `discard_input`
 * empties the port and resets the decoder, so a partial frame never carries into the next command.
 */
#include "esp/rom_loader.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace orvane::esp {
namespace {

using Clock = std::chrono::steady_clock;

// Replies to other commands (the seven extra SYNC answers, late answers) skipped while waiting
// for the one asked for.
constexpr int MAX_SKIPPED_REPLIES = 100;
// The ESP32 ROM ends every reply with four status bytes: status, error, 0, 0.
constexpr std::size_t STATUS_BYTES = 4;
// Longest look at unexpected bytes in a remark.
constexpr std::size_t NOISE_PREVIEW = 48;

// The SPI flash controller's user-command registers: a command runs when CMD's USR bit is set
// and clears the bit when done; USR2 holds the command, MISO_DLEN the bits to read back, W0 what
// was read.
constexpr std::uint32_t SPI_BASE = 0x3FF42000;
constexpr std::uint32_t SPI_CMD = SPI_BASE + 0x00;
constexpr std::uint32_t SPI_USR = SPI_BASE + 0x1C;
constexpr std::uint32_t SPI_USR2 = SPI_BASE + 0x24;
constexpr std::uint32_t SPI_MOSI_DLEN = SPI_BASE + 0x28;
constexpr std::uint32_t SPI_MISO_DLEN = SPI_BASE + 0x2C;
constexpr std::uint32_t SPI_W0 = SPI_BASE + 0x80;
// Bit masks within the registers above; CMD_USR is both the start trigger and the busy flag polled
// by `flash_id`.
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;
constexpr std::uint32_t SPI_USR_COMMAND = 1u << 31;
constexpr std::uint32_t SPI_USR_MISO = 1u << 28;
constexpr std::uint32_t FLASH_READ_ID = 0x9F;
// Reads of CMD before the controller counts as stuck (it finishes within one).
constexpr int SPI_COMMAND_POLLS = 10;

// Appends the four bytes of `v` lowest first, e.g. 0x12345678 gives 78 56 34 12.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Little-endian read of bytes at..at+3; the caller must guarantee they exist (`read_reply` checks
// the frame has at least 8 bytes before reading at 4).
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  }
  return v;
}

// Concatenates the words as `put_u32` encodes them, so words({1, 2}) is the 8 bytes 01 00 00 00 02
// 00 00 00.
std::string words(std::initializer_list<std::uint32_t> values) {
  std::string s;
  for (auto v : values) put_u32(s, v);
  return s;
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 becomes "a5".
std::string hex_bytes(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Printable text as it is, anything else as hex.
std::string preview(std::string_view bytes) {
  // Only the first NOISE_PREVIEW bytes are judged and shown. With 60 bytes of plain text, 48
  // appear in quotes followed by "...". An empty input counts as text and gives "\"\"".
  const auto shown = bytes.substr(0, NOISE_PREVIEW);
  const bool text = std::all_of(shown.begin(), shown.end(), [](char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
  });
  std::string s;
  if (text) {
    for (char c : shown) s += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    s = "\"" + s + "\"";
  } else {
    s = hex_bytes(shown);
  }
  if (bytes.size() > shown.size()) s += "...";
  return s;
}

std::string op_text(std::uint8_t op) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", op);
  return buf;
}

std::string seconds_text(milliseconds d) {
  char buf[32];
  // Milliseconds as seconds with one decimal: 1500 ms gives "1.5 s".
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace

// Scales per_mb by bytes / 1e6 and truncates to whole milliseconds, then clamps to at least
// `command` and at most the larger of `command` and `max`. With 30000 ms per MB, 2,000,000 bytes
// gives 60000 ms, and 50,000 bytes gives 1500 ms, which is raised to the 3000 ms default.
milliseconds scaled_limit(milliseconds per_mb, std::uint64_t bytes, const Limits& limits) {
  const auto scaled = milliseconds(static_cast<std::int64_t>(static_cast<double>(per_mb.count()) *
                                                             static_cast<double>(bytes) / 1e6));
  return std::min(std::max(limits.command, scaled), std::max(limits.command, limits.max));
}

const char* EspError::kind_name() const {
  switch (kind_) {
    case Kind::connect:
      return "ConnectError";
    case Kind::chip:
      return "ChipError";
    case Kind::timeout:
      return "TimeoutError";
    case Kind::command:
      return "CommandError";
    case Kind::verify:
      return "VerifyError";
    case Kind::image:
      return "ImageError";
    case Kind::option:
      return "OptionError";
    case Kind::protocol:
      return "ProtocolError";
    case Kind::stopped:
      return "Stopped";
  }
  // Reached only for a value outside the listed kinds.
  return "EspError";
}

// `code` is the second status byte of a failed reply, as `checked` passes it.
std::string rom_error_text(std::uint8_t code) {
  switch (code) {
    case 0x05:
      return "Received message is invalid (parameters or length field invalid)";
    case 0x06:
      return "Failed to act on received message";
    case 0x07:
      return "Invalid CRC in message";
    case 0x08:
      return "Flash write error (read-back after write does not match)";
    case 0x09:
      return "Flash read error";
    case 0x0A:
      return "Flash read length error";
    case 0x0B:
      return "Deflate error";
    default:
      return "Unknown error";
  }
}

RomLoader::RomLoader(SerialPort& port, Limits limits, const std::atomic<bool>* stop, Notice notice)
    : port_(port), limits_(limits), stop_(stop), notice_(std::move(notice)) {}

void RomLoader::check_stop() const {
  if (stop_ && stop_->load()) throw EspError(EspError::Kind::stopped, "Stopped by the caller");
}

// Packet layout: a 0 direction byte marking a request, the op, the data length as 16-bit
// little-endian, the 32-bit checksum, then the data. The length field can hold only 16 bits.
void RomLoader::send(std::uint8_t op, std::string_view data, std::uint32_t checksum) {
  check_stop();
  std::string p;
  p.reserve(8 + data.size());
  p += '\0';
  p += static_cast<char>(op);
  p += static_cast<char>(data.size() & 0xFF);
  p += static_cast<char>((data.size() >> 8) & 0xFF);
  put_u32(p, checksum);
  p.append(data);
  const std::string wire = slip_encode(p);
  port_.write(wire);
  // Counts the encoded bytes, so SLIP escapes are included in `bytes_sent_`.
  bytes_sent_ += wire.size();
}

// Frames already decoded are handed out before any new read, so several frames arriving in one
// read are not lost. The deadline and the stop flag are checked only when the decoder has nothing
// left to give.
std::optional<std::string> RomLoader::read_frame(Clock::time_point deadline) {
  for (;;) {
    if (auto f = decoder_.next()) {
      if (!f->noise.empty() && notice_) {
        notice_("Ignored " + std::to_string(f->noise.size()) +
                " bytes outside a packet: " + preview(f->noise));
      }
      if (!f->bad_escape) return std::move(f->packet);
      // A damaged frame answers nothing: the wait goes on, and its time limit decides.
      if (notice_) notice_("Dropped a packet with an invalid SLIP escape: " + preview(f->packet));
      continue;
    }
    check_stop();
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // The remaining time is rounded up, so a wait with under a millisecond left still gets a
    // nonzero timeout instead of returning at once.
    port_.set_read_timeout(std::chrono::ceil<milliseconds>(deadline - now));
    const std::size_t waiting = port_.bytes_waiting();
    // Takes everything waiting in one read; when nothing is waiting, asking for one byte makes the
    // read block until the timeout instead of spinning.
    const std::string got = port_.read(waiting > 0 ? waiting : 1);
    bytes_received_ += got.size();
    decoder_.feed(got);
  }
}

std::optional<RomLoader::RawReply> RomLoader::read_reply(std::uint8_t op,
                                                         Clock::time_point deadline,
                                                         std::optional<std::uint8_t> or_op) {
  // Allows MAX_SKIPPED_REPLIES + 1 frames in total. Non-replies, replies to other ops and
  // malformed replies all use up an iteration.
  for (int skipped = 0; skipped <= MAX_SKIPPED_REPLIES; ++skipped) {
    auto frame = read_frame(deadline);
    if (!frame) return std::nullopt;
    const std::string& p = *frame;
    // A reply starts with direction byte 1 and has at least the 8 header bytes.
    if (p.size() < 8 || p[0] != '\x01') {
      if (notice_) notice_("Ignored a packet that is not a reply: " + preview(p));
      continue;
    }
    const auto got = static_cast<std::uint8_t>(p[1]);
    // When `or_op` is empty this comparison is always true, so only `op` is accepted.
    if (got != op && got != or_op) {
      // The ROM answers each SYNC eight times; anything else answers a request given up on.
      if (got != SYNC && notice_) notice_("Dropped a late reply to command " + op_text(got));
      continue;
    }
    const std::size_t size = static_cast<std::uint8_t>(p[2]) |
                             (static_cast<std::size_t>(static_cast<std::uint8_t>(p[3])) << 8);
    // The declared size must equal the bytes after the header and must hold the status. A 12-byte
    // frame must declare 4, which gives empty data and status at bytes 8..11.
    if (size != p.size() - 8 || size < STATUS_BYTES) {
      if (notice_) {
        notice_("Dropped a malformed reply to command " + op_text(got) + ": " + preview(p));
      }
      continue;
    }
    RawReply r;
    r.reply.op = got;
    r.reply.value = get_u32(p, 4);
    r.reply.data = p.substr(8, size - STATUS_BYTES);
    r.status = p.substr(p.size() - STATUS_BYTES);
    return r;
  }
  throw EspError(EspError::Kind::protocol, "No reply to command " + op_text(op) + " among " +
                                               std::to_string(MAX_SKIPPED_REPLIES) +
                                               " other replies");
}

std::optional<RomLoader::RawReply> RomLoader::exchange(std::uint8_t op, std::string_view data,
                                                       std::uint32_t checksum, milliseconds limit,
                                                       const std::string& what) {
  // The limit counts from before the send, so the time spent writing the packet uses up part of
  // it.
  const auto sent = Clock::now();
  send(op, data, checksum);
  if (auto r = read_reply(op, sent + limit)) return r;
  const std::string silent =
      "Timed out waiting to " + what + " (no reply within " + seconds_text(limit) + ")";
  // A register read cannot be told apart from its own check.
  if (op == READ_REG) throw EspError(EspError::Kind::timeout, silent);
  // The loader answers in order: a reply to the command still to come arrives before the
  // answer to this read, and none at all means the loader never took the command.
  send(READ_REG, words({CHIP_MAGIC_REG}), 0);
  const auto deadline = Clock::now() + limits_.command;
  std::optional<RawReply> late;
  // Accepts the probe's reply or the original command's reply, whichever comes first, until the
  // `command` limit runs out. The probe's own status is never checked.
  while (auto r = read_reply(READ_REG, deadline, op)) {
    // Once the probe is answered, nothing more can come for `op`. Without a late reply this
    // returns nullopt, which `checked` turns into a timeout that `data_block` may retry.
    if (r->reply.op == READ_REG) return late;
    if (!late) {
      late = std::move(r);
      if (notice_) {
        notice_("The reply to " + what + " came late, after " +
                seconds_text(std::chrono::duration_cast<milliseconds>(Clock::now() - sent)));
      }
    } else if (notice_) {
      notice_("Dropped a second reply to " + what);
    }
  }
  if (late) return late;
  throw EspError(EspError::Kind::timeout, silent);
}

Reply RomLoader::checked(std::optional<RawReply> r, milliseconds limit, const std::string& what) {
  if (!r) {
    throw EspError(EspError::Kind::timeout, "Timed out waiting to " + what + " (no reply within " +
                                                seconds_text(limit) + ")");
  }
  // A nonzero first status byte is a failure. For status 01 05 00 00 the message reads "result was
  // 01050000: Received message is invalid ...".
  if (r->status[0] != 0) {
    throw EspError(EspError::Kind::command,
                   "Failed to " + what + " (result was " + hex_bytes(r->status) + ": " +
                       rom_error_text(static_cast<std::uint8_t>(r->status[1])) + ")");
  }
  return std::move(r->reply);
}

Reply RomLoader::command(std::uint8_t op, std::string_view data, std::uint32_t checksum,
                         milliseconds limit, const std::string& what) {
  return checked(exchange(op, data, checksum, limit, what), limit, what);
}

void RomLoader::discard_input() {
  // These bytes are thrown away without being added to `bytes_received_`.
  for (std::size_t n; (n = port_.bytes_waiting()) > 0;) port_.read(n);
  // The reset drops any half-received frame, so it cannot join with the next reply.
  decoder_.reset();
}

bool RomLoader::sync_once() {
  // 36 bytes: the four fixed bytes followed by 32 bytes of 0x55.
  static const std::string payload = std::string("\x07\x07\x12\x20", 4) + std::string(32, '\x55');
  send(SYNC, payload, 0);
  auto first = read_reply(SYNC, Clock::now() + limits_.sync);
  // A missing or failed first answer makes `connect` clear the input and try again.
  if (!first || first->status[0] != 0) return false;
  // The ROM answers one SYNC eight times; the rest would only be skipped later.
  for (int i = 0; i < 7; ++i) {
    // Stops at the first answer that does not arrive, so at most 7 × sync_drain is spent here.
    if (!read_reply(SYNC, Clock::now() + limits_.sync_drain)) break;
  }
  return true;
}

void RomLoader::connect(const std::function<void(std::string_view)>& progress) {
  // With the defaults this makes 7 × 5 = 35 SYNC tries, printing a dot and pausing 50 ms after
  // each group of 5.
  for (int attempt = 0; attempt < limits_.connect_attempts; ++attempt) {
    for (int i = 0; i < limits_.syncs_per_attempt; ++i) {
      discard_input();
      if (sync_once()) return;
    }
    if (progress) progress(".");
    check_stop();
    std::this_thread::sleep_for(limits_.attempt_pause);
  }
  // `bytes_received_` counts only bytes read through `read_frame`, so input thrown away by
  // `discard_input` does not count toward "No serial data received".
  throw EspError(EspError::Kind::connect,
                 bytes_received_ == 0
                     ? "Failed to connect to ESP32: No serial data received."
                     : "Failed to connect to ESP32: no valid answer to SYNC (" +
                           std::to_string(bytes_received_) + " other bytes received)");
}

std::uint32_t RomLoader::read_reg(std::uint32_t addr) {
  return command(READ_REG, words({addr}), 0, limits_.command, "read register " + hex32(addr)).value;
}

void RomLoader::write_reg(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                          std::uint32_t delay_us) {
  command(WRITE_REG, words({addr, value, mask, delay_us}), 0, limits_.command,
          "write register " + hex32(addr));
}

void RomLoader::spi_attach() {
  command(SPI_ATTACH, words({0, 0}), 0, limits_.command, "attach the SPI flash");
}

void RomLoader::spi_set_params(std::uint32_t flash_size) {
  // Fields in order: id, total size, block, sector and page sizes, status mask.
  command(SPI_SET_PARAMS, words({0, flash_size, 0x10000, FLASH_SECTOR_SIZE, 0x100, 0xFFFF}), 0,
          limits_.command, "set the SPI flash parameters");
}

void RomLoader::change_baud(int baud) {
  // The command is sent at the current rate, because the loader's reply still comes at the old
  // speed; the port is switched only after the reply.
  command(CHANGE_BAUDRATE, words({static_cast<std::uint32_t>(baud), 0}), 0, limits_.command,
          "change the baud rate");
  try {
    port_.set_baud(baud);
  } catch (const SerialError& e) {
    throw EspError(EspError::Kind::option, "The chip now talks at " + std::to_string(baud) +
                                               " baud, which this port cannot (" + e.what() +
                                               "): reset the chip before trying again");
  }
  // The chip switches after its reply; whatever crossed the change is garbage.
  std::this_thread::sleep_for(milliseconds(50));
  discard_input();
}

// Order matters: the old USR and USR2 are saved, the controller is set to an 8-bit command with 24
// bits read back, then started, polled until the busy bit clears, and finally read.
std::uint32_t RomLoader::flash_id() {
  // Saved and put back: the loader's own flash commands run on the same controller.
  const std::uint32_t usr = read_reg(SPI_USR);
  const std::uint32_t usr2 = read_reg(SPI_USR2);
  write_reg(SPI_USR, SPI_USR_COMMAND | SPI_USR_MISO);
  write_reg(SPI_USR2, ((8u - 1) << 28) | FLASH_READ_ID);  // an 8-bit command
  write_reg(SPI_MOSI_DLEN, 0);
  write_reg(SPI_MISO_DLEN, 24 - 1);  // three bytes back
  write_reg(SPI_W0, 0);
  write_reg(SPI_CMD, SPI_CMD_USR);
  // Counts the reads of CMD; an error is thrown after SPI_COMMAND_POLLS reads that all show the
  // command still running.
  for (int polls = 1; read_reg(SPI_CMD) & SPI_CMD_USR; ++polls) {
    if (polls >= SPI_COMMAND_POLLS) {
      throw EspError(EspError::Kind::chip,
                     "The SPI flash controller did not finish reading the flash id");
    }
  }
  // Only the three bytes read back are kept.
  const std::uint32_t id = read_reg(SPI_W0) & 0xFFFFFF;
  write_reg(SPI_USR, usr);
  write_reg(SPI_USR2, usr2);
  return id;
}

void RomLoader::flash_begin(std::uint32_t erase_size, std::uint32_t blocks,
                            std::uint32_t block_size, std::uint32_t offset) {
  // The ROM erases before it replies, so the limit scales with `erase_size`. 1,000,000 bytes give
  // 30 s with the defaults.
  command(FLASH_BEGIN, words({erase_size, blocks, block_size, offset}), 0,
          scaled_limit(limits_.erase_per_mb, erase_size, limits_), "enter the flash download mode");
}

void RomLoader::flash_defl_begin(std::uint32_t write_size, std::uint32_t blocks,
                                 std::uint32_t block_size, std::uint32_t offset) {
  command(FLASH_DEFL_BEGIN, words({write_size, blocks, block_size, offset}), 0,
          scaled_limit(limits_.erase_per_mb, write_size, limits_),
          "enter the compressed flash download mode");
}

void RomLoader::data_block(std::uint8_t op, std::string_view block, std::uint32_t seq,
                           milliseconds limit, const std::string& what) {
  // A 16-byte header (size, seq, two zero words) comes before the block. The checksum below covers
  // the block bytes only.
  std::string data = words({static_cast<std::uint32_t>(block.size()), seq, 0, 0});
  data.append(block);
  std::uint8_t chk = 0xEF;
  // Starts from 0xEF and XORs in each byte: the block 01 02 gives 0xEF ^ 0x01 ^ 0x02 = 0xEC.
  for (char c : block) chk ^= static_cast<std::uint8_t>(c);
  for (int attempt = 1;; ++attempt) {
    // A loader that answers nothing more is not sent the block again.
    auto reply = exchange(op, data, chk, limit, what);
    try {
      checked(std::move(reply), limit, what);
      return;
    } catch (const EspError& e) {
      // Refused, or never taken (the loader answered the check after it): sending it again
      // cannot write it twice.
      if (attempt >= limits_.write_block_attempts) throw;
      if (notice_) notice_(std::string(e.what()) + "; retrying the block");
      discard_input();
    }
  }
}

void RomLoader::flash_block(std::string_view block, std::uint32_t seq) {
  data_block(FLASH_DATA, block, seq, limits_.command,
             "write to flash after seq " + std::to_string(seq));
}

void RomLoader::flash_defl_block(std::string_view block, std::uint32_t seq,
                                 std::uint32_t unpacked) {
  // The limit scales with the inflated size: 16384 unpacked bytes give 655 ms, which is raised to
  // the 3000 ms `command` minimum.
  data_block(FLASH_DEFL_DATA, block, seq, scaled_limit(limits_.write_per_mb, unpacked, limits_),
             "write compressed data to flash after seq " + std::to_string(seq));
}

void RomLoader::flash_end(bool run_user_code) {
  command(FLASH_END, words({run_user_code ? 1u : 0u}), 0, limits_.command,
          "leave the flash download mode");
}

std::string RomLoader::flash_md5(std::uint32_t addr, std::uint32_t size) {
  // Scaled by `size` because the reply comes only after the whole region has been hashed.
  const Reply r = command(SPI_FLASH_MD5, words({addr, size, 0, 0}), 0,
                          scaled_limit(limits_.md5_per_mb, size, limits_), "calculate the MD5");
  std::string md5;
  // Accepts 32 hex characters, with A-F lowered by adding 32 (so 'A' becomes 'a'), or 16 raw
  // bytes. 32 characters that are not all hex fall through to the error.
  if (r.data.size() == 32) {
    md5 = r.data;
    std::transform(md5.begin(), md5.end(), md5.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    const bool hex = std::all_of(md5.begin(), md5.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (hex) return md5;
  } else if (r.data.size() == 16) {
    return hex_bytes(r.data);  // the raw digest, as loaders other than the ROM send it
  }
  throw EspError(EspError::Kind::protocol, "Unexpected MD5 reply: " + preview(r.data));
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  // Always eight zero-padded digits: 0x3FF42000 becomes "0x3ff42000".
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace orvane::esp
