/*
 * Models the nRF chip's flash behind a byte stream from the host, acting on erase, chunk-write and
 * commit commands and answering each chunk with a single ACK or NACK byte through the send
 * callback. feed collects input in pending_ and dispatches on its first byte. A complete chunk
 * frame goes to frame, which checks it and programs it into flash_. frames_ counts frames for the
 * device's whole life, across sessions. The numbers in NrfFaults are compared against this count
 * to inject a NACK, a late answer or a device drop on one chosen frame.
 */
#include "emulator/nrf_bridge.h"

#include <algorithm>

namespace orvane::emu {
namespace {

constexpr char ACK = 0x06;
constexpr char NACK = 0x15;
constexpr std::size_t HEADER = 7;  // command, address, length

// Assembles n bytes starting at `at` as a little-endian number, so bytes 0x34 0x12 give 0x1234;
// callers check that the bytes are present first.
std::uint32_t le(std::string_view s, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

NrfBridge::NrfBridge(Send send, std::function<void()> committed, NrfFaults faults,
                     std::function<bool()> gate, std::function<void()> drop)
    : send_(std::move(send)),
      committed_(std::move(committed)),
      gate_(std::move(gate)),
      drop_(std::move(drop)),
      faults_(faults),
      flash_(NRF_FLASH_SIZE, 0xFF) {}

bool NrfBridge::feed(std::string_view bytes, std::string& rest) {
  // pending_ keeps a partial frame between calls, so the host's bytes may arrive in any split.
  pending_.append(bytes);
  while (!pending_.empty()) {
    const char cmd = pending_[0];
    if (cmd == 0x03) {
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      pending_.erase(0, 1);
      send_("nRF chip erased\r\n", {});
    } else if (cmd == 0x02) {
      pending_.erase(0, 1);
      send_("nRF images committed\r\n", {});
      committed_();
      // Whatever followed the commit byte in this call goes back to the console through rest, and
      // the bridge keeps nothing.
      rest = std::move(pending_);
      pending_.clear();
      return false;
    } else if (cmd == 0x01) {
      // The length sits in bytes 5 and 6, so nothing can be decided until the whole 7-byte header
      // has arrived.
      if (pending_.size() < HEADER) return true;
      const std::uint32_t n = le(pending_, 5, 2);
      if (n == 0 || n > NRF_MAX_CHUNK) {
        // The length cannot be trusted, so neither can anything after it: drop it all.
        ++frames_;
        pending_.clear();
        send_(std::string(1, NACK), {});
        return true;
      }
      // A frame is the header, n data bytes and one checksum byte, so n = 512 waits for 520 bytes.
      if (pending_.size() < HEADER + n + 1) return true;
      if (gate_ && !gate_()) {
        pending_.clear();
        return true;
      }
      // The fault matches the number this frame would get, and the counter still advances so later
      // frame numbers stay aligned.
      if (faults_.drop_frame && *faults_.drop_frame == frames_ + 1) {
        ++frames_;
        pending_.clear();
        if (drop_) drop_();
        return true;
      }
      frame(std::string_view(pending_).substr(0, HEADER + n + 1));
      pending_.erase(0, HEADER + n + 1);
    } else {
      pending_.erase(0, 1);  // noise between frames (a line end after the handshake)
    }
  }
  return true;
}

void NrfBridge::frame(std::string_view f) {
  const int number = ++frames_;
  const std::uint32_t addr = le(f, 1, 4);
  const std::uint32_t n = le(f, 5, 2);
  std::uint8_t x = 0;
  // XOR over every byte, the checksum byte included, comes out zero only when that last byte
  // equals the XOR of all the others.
  for (char c : f) x ^= static_cast<std::uint8_t>(c);
  // Writing the bound as n <= size - addr keeps the sum from wrapping, since addr has already been
  // checked against the size.
  bool ok = x == 0 && addr <= NRF_FLASH_SIZE && n <= NRF_FLASH_SIZE - addr;
  if (ok && faults_.nak_frame && *faults_.nak_frame == number) ok = false;
  if (ok) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // AND models flash programming, where bits only go from 1 to 0, so a chunk written twice
      // without a 0x03 erase leaves the AND of both.
      flash_[addr + i] &= static_cast<std::uint8_t>(f[HEADER + i]);
    }
  }
  const auto delay = faults_.late_frame && *faults_.late_frame == number
                         ? faults_.late_by
                         : std::chrono::milliseconds{0};
  send_(std::string(1, ok ? ACK : NACK), delay);
}

void NrfBridge::load(std::uint32_t addr, const std::vector<std::uint8_t>& image) {
  // Bytes that would fall past the end of the flash are skipped.
  for (std::size_t i = 0; i < image.size() && addr + i < NRF_FLASH_SIZE; ++i) {
    flash_[addr + i] = image[i];
  }
}

std::vector<std::uint8_t> NrfBridge::region(std::uint32_t begin, std::uint32_t end) const {
  end = std::min<std::uint32_t>(end, NRF_FLASH_SIZE);
  while (end > begin && flash_[end - 1] == 0xFF) --end;
  return {flash_.begin() + begin, flash_.begin() + end};
}

}  // namespace orvane::emu
