#pragma once
// How a byte stream from a device's serial console or a child process is cut into lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane {

// Closes a line whose tail the splitter dropped ("[... 12 more bytes dropped]"); the
// identification line's mask knows a cut line by it.
inline constexpr std::string_view LINE_DROPPED_NOTE_END = " more bytes dropped]";

// Cuts a stream of bytes from a device or a child process into lines. A peer that never ends its
// line must not grow memory without end, so a pending line keeps at most `max_line` bytes: the
// head is kept, the rest is counted and dropped, and the line is delivered with a note of what was
// dropped once its end arrives. Only the new bytes are scanned for a line end. A CR before the LF
// stays in the line (the users trim it).
struct LineSplitterOptions {
  // Progress bars redraw with a carriage return: such streams end a line at CR as well as LF.
  bool cr_ends_line = false;
  std::size_t max_line = 4096;
};

class LineSplitter {
 public:
  using Options = LineSplitterOptions;

  explicit LineSplitter(Options options = {}) : options_(options) {}

  // Calls `on_line(std::string_view)` for every line completed by `data`, without its terminator.
  // An `on_line` that returns bool stops the cut by returning false (the peer leaves its text
  // console): the bytes after that line are then returned untouched, and nothing is pending.
  // Otherwise the result is empty.
  template <class OnLine>
  std::string_view feed(std::string_view data, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      if (c != '\n' && !(options_.cr_ends_line && c == '\r')) continue;
      append(data.substr(start, i - start));
      start = i + 1;
      const std::string line = finish();
      if constexpr (std::is_same_v<std::invoke_result_t<OnLine&, std::string_view>, bool>) {
        if (!on_line(std::string_view(line))) return data.substr(start);
      } else {
        on_line(std::string_view(line));
      }
    }
    append(data.substr(start));
    return {};
  }

  // The unfinished line (with its note when bytes were dropped), and a fresh start.
  std::string take_pending() { return finish(); }
  bool has_pending() const { return !pending_.empty() || dropped_ != 0; }
  // Bytes dropped from the line now pending.
  std::size_t dropped() const { return dropped_; }
  // Forgets the unfinished line (a new session on the port).
  void clear() {
    pending_.clear();
    dropped_ = 0;
  }

 private:
  void append(std::string_view part);
  std::string finish();

  Options options_;
  std::string pending_;
  std::size_t dropped_ = 0;
};

}  // namespace orvane
