#pragma once
// A serial port whose peer answers with a fixed script of bytes, handed out as they are asked
// for; once the script is spent the peer is gone (reads throw), so no wait ever runs out on a
// clock. It reports nothing waiting, so that no client drains the script as stale input.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace orvane::fuzz {

class ScriptPort : public SerialPort {
 public:
  explicit ScriptPort(std::string_view script) : script_(script) {}
  const std::string& path() const override { return path_; }
  bool is_open() const override { return open_; }
  std::size_t bytes_waiting() override { return 0; }
  std::string read(std::size_t max) override {
    if (!open_ || script_.empty()) throw SerialError("the device went away");
    const std::size_t n = std::min(max, script_.size());
    std::string out(script_.substr(0, n));
    script_.remove_prefix(n);
    return out;
  }
  void write(std::string_view data) override {
    if (!open_) throw SerialError("the port is closed");
    written_ += data.size();
  }
  void cancel_read() override {}
  void set_baud(int) override {}
  void set_read_timeout(std::optional<std::chrono::milliseconds>) override {}
  void close() override { open_ = false; }

  std::size_t written() const { return written_; }

 private:
  const std::string path_ = "/dev/fuzz";
  std::string_view script_;
  bool open_ = true;
  std::size_t written_ = 0;
};

}  // namespace orvane::fuzz
