#pragma once
// A pseudo-terminal pair: the program opens the slave path as a serial port, a simulated or
// scripted device talks on the master side.
#include <chrono>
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
  bool write(std::string_view data);
  void close();

 private:
  int master_fd_ = -1;
  int keep_slave_fd_ = -1;  // held open so the master survives the program closing its side
  std::string slave_path_;
};

}  // namespace orvane
