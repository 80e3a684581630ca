/*
 * Fills the pending line up to max_line bytes and counts the excess, and finish() hands the line
 * out with its drop note and starts afresh.
 */
#include "protocol/line_splitter.h"

namespace orvane {

void LineSplitter::append(std::string_view part) {
  // Once the line is full, room is 0.
  const std::size_t room =
      options_.max_line > pending_.size() ? options_.max_line - pending_.size() : 0;
  if (part.size() <= room) {
    pending_.append(part);
    return;
  }
  pending_.append(part.substr(0, room));
  dropped_ += part.size() - room;
}

std::string LineSplitter::finish() {
  std::string line;
  line.swap(pending_);
  if (dropped_ != 0) {
    line += " [... " + std::to_string(dropped_);
    line += LINE_DROPPED_NOTE_END;
    dropped_ = 0;
  }
  return line;
}

}  // namespace orvane
