#pragma once
// A serial port that is open until closed and never has anything to read.
#include <atomic>
#include <string>

#include "platform/serial_port.h"

namespace orvane::test {

class NullPort : public SerialPort {
 public:
  explicit NullPort(std::string path = {}) : path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  bool is_open() const override { return open_; }
  std::size_t bytes_waiting() override { return 0; }
  std::string read(std::size_t) override { return ""; }
  void write(std::string_view) override {}
  void cancel_read() override {}
  void set_baud(int) override {}
  void set_read_timeout(std::optional<std::chrono::milliseconds>) override {}
  void close() override { open_ = false; }

 private:
  std::string path_;
  std::atomic<bool> open_{true};
};

}  // namespace orvane::test
