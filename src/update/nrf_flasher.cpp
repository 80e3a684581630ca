#include "update/nrf_flasher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/json_limits.h"
#include "common/text.h"
#include "device/port_holder.h"
#include "protocol/identification_line.h"
#include "protocol/line_splitter.h"

namespace orvane {
namespace {

std::string hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value);
  return out;
}

// round(num / den) with exact halves to the even neighbour, in whole numbers so that no float
// rounding decides a half.
std::uint64_t round_half_even(std::uint64_t num, std::uint64_t den) {
  std::uint64_t q = num / den, r = num % den;
  if (2 * r > den || (2 * r == den && q % 2 == 1)) ++q;
  return q;
}

// The byte as the character with that code (Latin-1), in UTF-8 like every logged text.
void append_byte_char(std::string& text, std::uint8_t b) {
  if (b < 0x80) {
    text += static_cast<char>(b);
  } else {
    text += static_cast<char>(0xC0 | (b >> 6));
    text += static_cast<char>(0x80 | (b & 0x3F));
  }
}

}  // namespace

// What the listener shares with the worker: it outlives the flasher when the listener is left
// to end on its own.
struct NrfFlasher::Shared {
  Shared(std::shared_ptr<SerialPort> p, LogFn l) : port(std::move(p)), log(std::move(l)) {}

  std::shared_ptr<SerialPort> port;
  LogFn log;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint8_t> acks;
  // CR or LF ends a device line; a line that never ends is capped. Used by the listener only.
  LineSplitter lines{LineSplitter::Options{.cr_ends_line = true}};

  // One read of the listener; false once the port is closed or gone (the worker's writes then
  // report a lost device).
  bool listen_once() {
    std::string data;
    try {
      data = port->read(std::max<std::size_t>(port->bytes_waiting(), 1));
    } catch (const std::exception&) {
      return false;
    }
    // Reply bytes count wherever they occur, also inside a text line.
    std::string text;
    std::vector<std::uint8_t> replies;
    for (char c : data) {
      const auto b = static_cast<std::uint8_t>(c);
      if (b == NRF_ACK || b == NRF_NACK) {
        replies.push_back(b);
      } else {
        text += c;
      }
    }
    if (!replies.empty()) {
      {
        std::lock_guard lk(m);
        acks.insert(acks.end(), replies.begin(), replies.end());
      }
      cv.notify_all();
    }
    lines.feed(text, [this](std::string_view raw) {
      std::string chars;
      for (char c : raw) append_byte_char(chars, static_cast<std::uint8_t>(c));
      const auto line = trim(chars);
      if (!line.empty()) log("[NRFFLASH] " + mask_identification_line(line));
    });
    return true;
  }
};

std::vector<std::uint8_t> read_nrf_image(const std::filesystem::path& path) {
  const std::string where = "[NRFFLASH] image " + path.string() + ": ";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(where + "cannot be read");
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error(where + "cannot be read");
  nlohmann::json doc;
  try {
    doc = parse_json<nlohmann::json>(buf.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(where + "not valid JSON (" + e.what() + ")");
  }
  if (!doc.is_array()) throw std::runtime_error(where + "not a JSON array");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& v = doc[i];
    bool ok = false;
    if (v.is_number_unsigned()) {
      ok = v.get<std::uint64_t>() <= 255;
    } else if (v.is_number_integer()) {
      ok = v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
    }
    if (!ok) {
      throw std::runtime_error(where + "item " + std::to_string(i) + " is not a byte (" + v.dump() +
                               ")");
    }
    bytes.push_back(static_cast<std::uint8_t>(v.get<int>()));
  }
  return bytes;
}

std::string build_chunk_frame(std::uint32_t addr, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > CHUNK_SIZE) {
    throw std::invalid_argument("chunk of " + std::to_string(data.size()) + " bytes");
  }
  std::string frame;
  frame.reserve(8 + data.size());
  frame += static_cast<char>(NRF_CMD_CHUNK);
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((addr >> (8 * i)) & 0xFF);
  const auto n = static_cast<std::uint16_t>(data.size());
  frame += static_cast<char>(n & 0xFF);
  frame += static_cast<char>(n >> 8);
  frame.append(reinterpret_cast<const char*>(data.data()), data.size());
  frame += static_cast<char>(NrfFlasher::compute_crc(frame));
  return frame;
}

NrfFlasher::NrfFlasher(std::shared_ptr<SerialPort> port, LogFn log, NrfTimings timings)
    : shared_(std::make_shared<Shared>(std::move(port), std::move(log))),
      timings_(timings),
      listener_([s = shared_](const Gate&) { return s->listen_once(); },
                [s = shared_] { s->port->cancel_read(); }) {}

NrfFlasher::~NrfFlasher() {
  close();
  join();
}

void NrfFlasher::close() {
  listener_.stop();
}

bool NrfFlasher::join() {
  return listener_.join_for(timings_.listener_join);
}

std::optional<std::uint8_t> NrfFlasher::wait_ack(std::chrono::milliseconds timeout) {
  std::unique_lock lk(shared_->m);
  if (!shared_->cv.wait_for(lk, timeout, [&] { return !shared_->acks.empty(); })) {
    return std::nullopt;
  }
  auto b = shared_->acks.front();
  shared_->acks.pop_front();
  return b;
}

std::uint8_t NrfFlasher::compute_crc(std::string_view bytes) {
  std::uint8_t x = 0;
  for (char c : bytes) x ^= static_cast<std::uint8_t>(c);
  return x;
}

void NrfFlasher::drop_replies() {
  std::deque<std::uint8_t> dropped;
  {
    std::lock_guard lk(shared_->m);
    dropped.swap(shared_->acks);
  }
  if (dropped.empty()) return;
  const auto nacks = static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), NRF_NACK));
  shared_->log("[NRFFLASH] late replies dropped: " + std::to_string(dropped.size() - nacks) +
               " ACK, " + std::to_string(nacks) + " NACK");
}

std::optional<NrfFlasher::Answer> NrfFlasher::next_answer(std::size_t chunk,
                                                          std::chrono::milliseconds timeout) {
  const auto b = wait_ack(timeout);
  if (!b) return std::nullopt;
  const std::size_t k = answers_++;
  if (k >= sent_.size()) throw OutOfStep{"more answers than frames sent"};
  // The frames this answer may belong to: the k-th and every later one.
  const auto from = sent_.begin() + static_cast<std::ptrdiff_t>(k);
  Answer a{*b, true, {}};
  for (auto it = from; it != sent_.end(); ++it) {
    if (it->chunk == chunk || (it != from && it->chunk == std::prev(it)->chunk)) continue;
    a.tied = false;
    a.others += (a.others.empty() ? "0x" : " or 0x") + hex(it->addr);
  }
  if (!a.tied && a.byte == NRF_NACK) {
    // It may reject a chunk already taken as written: nothing tells which one to resend.
    throw OutOfStep{"NACK (0x15) that may answer chunk " + a.others + " as well as 0x" +
                    hex(sent_.back().addr)};
  }
  return a;
}

NrfFlasher::Reply NrfFlasher::exchange(const std::string& frame, std::uint32_t addr) {
  const auto& log = shared_->log;
  // Answers that came before the first frame (during the handshake and erase) answer none.
  if (sent_.empty()) drop_replies();
  const std::size_t chunk = chunks_++;
  // Answers still owed by earlier chunks (late, or lost for good): while there are any, an
  // answer belongs to this chunk only once every frame it may answer is one of this chunk's.
  const std::size_t owed_before = sent_.size() - answers_;
  Reply worst = Reply::none;
  for (int attempt = 1; attempt <= NRF_CHUNK_RETRIES; ++attempt) {
    shared_->port->write(frame);
    sent_.push_back({chunk, addr});
    auto answer = next_answer(chunk, timings_.ack_timeout);
    std::string reason = "no response (timeout, device silent)";
    if (answer && !answer->tied) {
      // Sending the frame again moves the next answer onto this chunk's frames.
      reason = "ACK that may answer chunk " + answer->others + " (answers out of step)";
      if (worst == Reply::none) worst = Reply::untied;
    } else if (answer) {
      auto reply = answer->byte;
      // An ACK owed by an earlier attempt of this chunk may have come first: the chunk stands
      // only when the answers its later frames still owe, as far as they come, end on an ACK.
      while (reply == NRF_ACK && sent_.size() - answers_ > owed_before) {
        const auto more = next_answer(chunk, timings_.ack_timeout);
        if (!more) break;
        reply = more->byte;
      }
      if (reply == NRF_ACK) return Reply::ack;
      reason = "real NACK 0x15 (chip rejected block)";
      worst = Reply::nack;
    }
    if (attempt == NRF_CHUNK_RETRIES) break;
    log("[NRFFLASH] " + reason + " @ 0x" + hex(addr) + ", retry " + std::to_string(attempt) + "/" +
        std::to_string(NRF_CHUNK_RETRIES - 1));
    std::this_thread::sleep_for(timings_.retry_pause);
  }
  return worst;
}

void NrfFlasher::report_failed_chunk(std::uint32_t addr, Reply worst) {
  const auto& log = shared_->log;
  if (worst == Reply::nack) {
    log("\n[NRFFLASH] ERROR chip NACK (0x15) for chunk @ 0x" + hex(addr) +
        " — the Bluetooth chip answered but REJECTED the data → likely chip/hardware problem");
    log("[ERROR] NRFFLASH chip NACK — Bluetooth chip problem");
  } else if (worst == Reply::untied) {
    report_out_of_step(OutOfStep{"no answer that belongs to chunk @ 0x" + hex(addr)});
  } else {
    log("\n[NRFFLASH] ERROR no response (timeout) for chunk @ 0x" + hex(addr) +
        " — device never answered DAP (silent) → not a chip NACK, device stuck / not in DAP mode");
    log("[ERROR] NRFFLASH no response — device silent (not in DAP mode)");
  }
}

void NrfFlasher::report_out_of_step(const OutOfStep& e) {
  out_of_step_ = true;
  shared_->log("\n[NRFFLASH] ERROR " + e.detail +
               " — the bridge's answers are out of step with the frames → nothing more is sent");
  shared_->log("[ERROR] NRFFLASH answers out of step — Bluetooth images not committed");
}

bool NrfFlasher::send_block(std::span<const std::uint8_t> data, std::uint32_t addr,
                            const std::string& label) {
  if (out_of_step_) {
    shared_->log("[NRFFLASH] Block \"" + label + "\" not sent: the answers are out of step");
    return false;
  }
  shared_->log("[NRFFLASH] Sending block \"" + label + "\" at 0x" + hex(addr));
  const std::uint64_t total = data.size();
  const std::uint64_t base = label == "firm" ? 50 : 0;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const auto n = std::min(CHUNK_SIZE, data.size() - offset);
    Reply r;
    try {
      r = exchange(build_chunk_frame(addr, data.subspan(offset, n)), addr);
    } catch (const OutOfStep& e) {
      report_out_of_step(e);
      return false;
    }
    if (r != Reply::ack) {
      report_failed_chunk(addr, r);
      return false;
    }
    offset += n;
    addr += static_cast<std::uint32_t>(n);
    shared_->log("[PROGRESS][" + label + "] " +
                 std::to_string(base + round_half_even(offset * 50, total)) + "%");
  }
  return true;
}

bool NrfFlasher::commit() {
  // Answers that come after the last chunk's ACK: a NACK among them may be that chunk's.
  try {
    while (!sent_.empty()) {
      const auto late = next_answer(sent_.back().chunk, timings_.before_commit);
      if (!late) break;
      if (late->byte == NRF_NACK) {
        throw OutOfStep{"NACK (0x15) for chunk @ 0x" + hex(sent_.back().addr) + " after its ACK"};
      }
    }
  } catch (const OutOfStep& e) {
    report_out_of_step(e);
    return false;
  }
  drop_replies();  // answers to no frame, when no frame was sent
  shared_->port->write(std::string(1, static_cast<char>(NRF_CMD_COMMIT)));
  return true;
}

void flash_nrf(const StepContext& io, const std::string& port_path,
               const std::filesystem::path& nrffirm_path, const std::filesystem::path& nrfsoft_path,
               const LogFn& log, const NrfOptions& options) {
  const auto firm = read_nrf_image(nrffirm_path);
  const auto soft = read_nrf_image(nrfsoft_path);

  auto holder =
      options.port_holder ? options.port_holder(port_path) : find_port_holder(io, port_path);
  if (holder) {
    log("[NRFFLASH] Port " + port_path + " is held by '" + *holder + "' — aborting STEP-4");
    log("[ERROR] NRFFLASH port busy");
    return;
  }

  const auto& t = options.timings;
  const SerialLayer& layer = io.serial;
  std::shared_ptr<SerialPort> port;
  std::unique_ptr<NrfFlasher> flasher;
  try {
    log("[INFO] Starting Bluetooth Update..");
    SerialSettings settings;
    settings.baud = 115200;
    settings.read_timeout = t.read_timeout;
    settings.write_timeout = t.write_timeout;
    port = layer.open(port_path, settings);
    flasher = std::make_unique<NrfFlasher>(port, log, t);
    std::this_thread::sleep_for(t.after_open);

    log("[INFO] Preparing Bluetooth Chip..");
    log("[NRFFLASH] Sending DAP handshake...");
    port->write(NRF_HANDSHAKE);
    std::this_thread::sleep_for(t.after_handshake);

    log("[INFO] Erasing Bluetooth Chip..");
    log("[NRFFLASH] Sending ERASE command...");
    port->write(std::string(1, static_cast<char>(NRF_CMD_ERASE)));
    std::this_thread::sleep_for(t.after_erase);

    log("[INFO] Programming Bluetooth Chip..");
    // The firm block goes out even after a failed soft block: its error line has already failed
    // the step, and the chip is left as complete as it can be.
    const bool soft_ok = flasher->send_block(soft, NRF_SOFT_ADDR, "soft");
    const bool firm_ok = flasher->send_block(firm, NRF_FIRM_ADDR, "firm");
    // Committing over a chunk without its own ACK would start a Bluetooth image that may be
    // incomplete and report it as written.
    bool committed = false;
    if (soft_ok && firm_ok) {
      committed = flasher->commit();
    } else {
      log("[NRFFLASH] Commit not sent: not every chunk was acknowledged.");
    }

    // The listener relays its last lines before the closing ones.
    flasher->close();
    flasher->join();
    try {
      port->close();
    } catch (const std::exception& e) {
      log(std::string("[NRFFLASH] Failed to close port: ") + e.what());
      log("[ERROR] NRFFLASH Failed to close port");
      log("[ERROR] NRFFLASH Failed");
      return;
    }
    log("[NRFFLASH] Port closed properly.");
    log(committed ? "[NRFFLASH] Flash process completed."
                  : "[NRFFLASH] Flash process ended: Bluetooth images not committed.");
  } catch (const std::exception&) {
    if (flasher) {
      flasher->close();
      flasher->join();
    }
    if (port) {
      try {
        port->close();
      } catch (const std::exception&) {
        // The transfer has already failed; this path reports that alone.
      }
    }
    log("[ERROR] NRFFLASH Failed");
  }
}

}  // namespace orvane
