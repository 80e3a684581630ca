#pragma once
// A scripted device for tests: the master side of a real pseudo-terminal pair. The code under
// test opens slave_path() as an ordinary serial port; a thread on the master side records every
// byte the program writes, cuts it into lines at LF (a CR before the LF is dropped) and answers
// each line with what the responder returns (raw bytes: include the "\n" of answer lines).
//
//   orvane::test::ScriptedPeer dev;
//   dev.on_line("#?", "VKTN-1234|...\n");
//   auto port = orvane::open_serial_port(dev.slave_path(), {});
//   ...
//   EXPECT_TRUE(dev.wait_for_line("#?"));
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pty.h"

namespace orvane::test {

class ScriptedPeer {
 public:
  // Called on the peer's thread with each received line; returns the bytes to send back ("" for
  // no answer). Fixed answers of on_line() are looked up first.
  using Responder = std::function<std::string(const std::string& line)>;

  explicit ScriptedPeer(Responder respond = {});
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  const std::string& slave_path() const { return pty_.slave_path(); }

  // Whenever a received line equals `line`, `reply` is sent.
  void on_line(const std::string& line, std::string reply);
  // Sends bytes to the program at once.
  void send(std::string_view bytes);

  // Everything received so far, and the complete lines among it.
  std::string received() const;
  std::vector<std::string> lines() const;
  // True once a line equal to `line` (or `count` of them) has been received.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = DEFAULT_WAIT,
                     std::size_t count = 1);
  // True once at least `n` bytes have been received in all.
  bool wait_for_bytes(std::size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT);

  // Stops answering and closes the pair: the program's port sees the line hang up.
  void close();

  // A failure guard, not a pace: waits end as soon as the awaited data is there.
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{5000};

 private:
  void run();

  PtyPair pty_;
  Responder respond_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> fixed_;
  std::string received_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvane::test
