#pragma once
// Cuts a stream of bytes from a device or a child process into lines. A peer that never ends its
// line must not grow memory without end, so a pending line keeps at most `max_line` bytes: the
// head is kept, the rest is counted and dropped, and the line is delivered with a note of what was
// dropped once its end arrives. Only the new bytes are scanned for a line end.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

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
  template <class OnLine>
  void feed(std::string_view data, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      if (c != '\n' && !(options_.cr_ends_line && c == '\r')) continue;
      append(data.substr(start, i - start));
      start = i + 1;
      const std::string line = finish();
      on_line(std::string_view(line));
    }
    append(data.substr(start));
  }

  // The unfinished line (with its note when bytes were dropped), and a fresh start.
  std::string take_pending() { return finish(); }
  bool has_pending() const { return !pending_.empty() || dropped_ != 0; }
  // Bytes dropped from the line now pending.
  std::size_t dropped() const { return dropped_; }

 private:
  void append(std::string_view part) {
    const std::size_t room =
        options_.max_line > pending_.size() ? options_.max_line - pending_.size() : 0;
    if (part.size() <= room) {
      pending_.append(part);
      return;
    }
    pending_.append(part.substr(0, room));
    dropped_ += part.size() - room;
  }

  std::string finish() {
    std::string line;
    line.swap(pending_);
    if (dropped_ != 0) {
      line += " [... " + std::to_string(dropped_) + " more bytes dropped]";
      dropped_ = 0;
    }
    return line;
  }

  Options options_;
  std::string pending_;
  std::size_t dropped_ = 0;
};

}  // namespace orvane
