#pragma once
// A pseudo-terminal pair: the program opens the slave path as a serial port, a simulated or
// scripted device talks on the master side. On Windows, which has none, the pair lives in the
// process: its slave path opens through the serial layer of this process only.
//
// The slave side is in raw mode (no echo, no line editing, no CR/LF translation), so bytes pass
// through unchanged both ways. read, write and close may be called from different threads at
// once: close wakes a pending read or write, which then returns nullopt / false. Every
// descriptor of the pair is close-on-exec: child processes never hold the terminal open.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class PtyPair {
 public:
  PtyPair();  // throws std::runtime_error when no pair can be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  // Master side I/O. read returns what arrived within the time-out (up to max bytes), empty on
  // time-out, nullopt once the pair is closed.
  std::optional<std::string> read(std::size_t max, std::chrono::milliseconds timeout);
  // Writes all bytes, waiting while the terminal's buffer is full (at most `timeout` in all,
  // none: no limit); false once closed, failed or out of time (part may have been written).
  bool write(std::string_view data,
             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Closes both sides: a program that has the slave path open sees the line hang up.
  // Idempotent.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string slave_path_;
};

}  // namespace orvane
