#include "esp/slip.h"

namespace orvane::esp {

std::string slip_encode(std::string_view packet) {
  std::string out;
  out.reserve(packet.size() + packet.size() / 64 + 2);
  out += SLIP_END;
  for (char c : packet) {
    if (c == SLIP_END) {
      out += SLIP_ESC;
      out += '\xDC';
    } else if (c == SLIP_ESC) {
      out += SLIP_ESC;
      out += '\xDD';
    } else {
      out += c;
    }
  }
  out += SLIP_END;
  return out;
}

void SlipDecoder::feed(std::string_view bytes) {
  in_.append(bytes);
}

std::optional<SlipDecoder::Frame> SlipDecoder::next() {
  while (at_ < in_.size()) {
    const char c = in_[at_++];
    if (c == SLIP_END) {
      if (in_frame_ && !current_.packet.empty()) {
        Frame done = std::move(current_);
        current_ = Frame{};
        in_frame_ = escape_ = false;
        in_.erase(0, at_);
        at_ = 0;
        return done;
      }
      // Opens a frame; a frame's end followed at once by 0xC0 is the next frame's start. An
      // empty frame (a bad escape alone) gave nothing: its mark does not pass to the next one.
      in_frame_ = true;
      escape_ = false;
      current_.bad_escape = false;
    } else if (!in_frame_) {
      current_.noise += c;
    } else if (escape_) {
      escape_ = false;
      if (c == '\xDC') {
        current_.packet += SLIP_END;
      } else if (c == '\xDD') {
        current_.packet += SLIP_ESC;
      } else {
        current_.bad_escape = true;
      }
    } else if (c == SLIP_ESC) {
      escape_ = true;
    } else {
      current_.packet += c;
    }
  }
  in_.clear();
  at_ = 0;
  return std::nullopt;
}

void SlipDecoder::reset() {
  in_.clear();
  at_ = 0;
  in_frame_ = false;
  escape_ = false;
  current_ = Frame{};
}

}  // namespace orvane::esp
