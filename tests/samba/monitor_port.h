#pragma once
// The emulator's SAM-BA monitor behind the SerialPort interface, in process: what the client
// writes is fed to the monitor at once, its replies wait to be read. Nothing arrives later, so a
// read that finds too little returns at once, as after its time limit. Faults: silence, a device
// that drops off at a given command, a flash byte changed behind the monitor's back.
#include <functional>
#include <memory>
#include <string>

#include "emulator/samba_monitor.h"
#include "platform/serial_port.h"

namespace orvane::test {

struct MonitorDevice {
  emu::SamdFlash flash;
  std::string replies;
  std::string sent;  // everything the client wrote
  int resets = 0;
  bool gone = false;
  // Called before each command runs, with the count so far (from 1); false drops the device.
  std::function<bool(int)> before_command;
  int commands = 0;
  emu::SambaMonitor monitor{flash, [this](std::string_view b) { replies += b; },
                            [this] { ++resets; },
                            [this] {
                              ++commands;
                              if (before_command && !before_command(commands)) gone = true;
                              return !gone;
                            }};
};

class MonitorPort final : public SerialPort {
 public:
  explicit MonitorPort(MonitorDevice& d) : d_(d) {}
  const std::string& path() const override { return path_; }
  bool is_open() const override { return open_; }
  std::size_t bytes_waiting() override {
    check();
    return d_.replies.size();
  }
  std::string read(std::size_t max) override {
    if (d_.replies.empty()) check();
    const std::string out = d_.replies.substr(0, max);
    d_.replies.erase(0, out.size());
    return out;
  }
  void write(std::string_view data) override {
    check();
    d_.sent.append(data);
    d_.monitor.feed(data);
  }
  void cancel_read() override {}
  void set_baud(int) override {}
  void set_read_timeout(std::optional<std::chrono::milliseconds>) override {}
  void close() override { open_ = false; }

 private:
  void check() {
    if (d_.gone) throw SerialError("device disconnected: " + path_, 5);
    if (!open_) throw SerialError("port is not open: " + path_);
  }
  MonitorDevice& d_;
  std::string path_ = "/dev/ttyACM-test";
  bool open_ = true;
};

}  // namespace orvane::test
