// SLIP frames and the ROM loader's replies on arbitrary bytes. The decoder cuts the same frames
// whatever pieces the bytes arrive in, and gives back every packet the encoder wrapped. The
// loader, answered by the bytes, reads a register and an MD5: it returns what the replies say,
// a lowercase MD5 of 32 digits, or fails with its own or the port's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "esp/rom_loader.h"
#include "esp/slip.h"
#include "script_port.h"

namespace {

using orvane::esp::SlipDecoder;

struct Cut {
  std::string packet, noise;
  bool bad_escape;
  bool operator==(const Cut&) const = default;
};

// Frames of `bytes` fed in pieces of `piece` bytes (0: all at once).
std::vector<Cut> frames(std::string_view bytes, std::size_t piece) {
  SlipDecoder d;
  std::vector<Cut> out;
  const auto drain = [&] {
    while (auto f = d.next()) out.push_back({f->packet, f->noise, f->bad_escape});
  };
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    d.feed(bytes.substr(at, piece));
    drain();
  }
  return out;
}

void check_decoder(std::uint8_t piece, std::string_view bytes) {
  const auto whole = frames(bytes, 0);
  if (frames(bytes, 1 + piece % 7) != whole) std::abort();
  for (const auto& f : whole) {
    if (f.packet.empty()) std::abort();
    // A frame without a bad escape is the encoding of its packet.
    if (!f.bad_escape &&
        frames(orvane::esp::slip_encode(f.packet), 0) != std::vector<Cut>{{f.packet, "", false}})
      std::abort();
  }
  if (!bytes.empty()) {
    const auto back = frames(orvane::esp::slip_encode(bytes), 0);
    if (back.size() != 1 || back[0].packet != bytes || !back[0].noise.empty() || back[0].bad_escape)
      std::abort();
  }
}

void check_loader(std::string_view replies) {
  orvane::fuzz::ScriptPort port(replies);
  orvane::esp::Limits limits;
  limits.attempt_pause = std::chrono::milliseconds{0};
  orvane::esp::RomLoader loader(port, limits, nullptr, [](const std::string&) {});
  try {
    (void)loader.read_reg(orvane::esp::CHIP_MAGIC_REG);
    const std::string md5 = loader.flash_md5(0, 0x1000);
    if (md5.size() != 32) std::abort();
    for (const char c : md5)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  } catch (const orvane::esp::EspError&) {
  } catch (const orvane::SerialError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_decoder(data[0], rest);
  if (data[0] & 0x80) check_loader(rest);
  return 0;
}
