#pragma once
// SLIP framing of the ESP32 ROM loader's packets: 0xC0 ends each frame on both sides, and inside
// a frame 0xC0 and 0xDB travel as 0xDB 0xDC and 0xDB 0xDD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::esp {

inline constexpr char SLIP_END = '\xC0';
inline constexpr char SLIP_ESC = '\xDB';

// `packet` escaped and wrapped in 0xC0 bytes.
std::string slip_encode(std::string_view packet);

// Cuts a byte stream into frames (back-to-back frames arrive as "... C0 C0 ..."). Bytes between
// a frame's end and the next 0xC0 are noise, kept apart so that the caller can report them.
class SlipDecoder {
 public:
  struct Frame {
    std::string packet;  // unescaped
    // Bytes that arrived outside a frame before this one (line noise, boot messages).
    std::string noise;
    // The frame held an escape other than 0xDB 0xDC / 0xDB 0xDD: its content is not to be trusted.
    bool bad_escape = false;
  };

  // Adds bytes; complete frames are then returned by next().
  void feed(std::string_view bytes);
  std::optional<Frame> next();
  // Forgets everything buffered (a new command starts from a clean line).
  void reset();

 private:
  std::string in_;  // fed and not yet cut
  std::size_t at_ = 0;
  bool in_frame_ = false;
  bool escape_ = false;
  Frame current_;
};

}  // namespace orvane::esp
