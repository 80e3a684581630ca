#pragma once
// One VKT-N in software. Each USB enumeration is a pseudo-terminal whose port is published on the
// emulated bus (with a path of its own, as a real device comes back under a new path), in one of
// three roles: the application (console, Bluetooth bridge), the SAMD bootloader (SAM-BA
// monitor) or the passthrough image (ESP32 ROM loader). The device changes role as real
// hardware does: a 1200-baud touch restarts it into its bootloader, a reset from the bootloader
// starts whatever image is stored at 0x2000.
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/esp_rom.h"
#include "emulator/nrf_bridge.h"
#include "emulator/samba_monitor.h"
#include "platform/life_lock.h"
#include "platform/serial_port.h"
#include "protocol/line_splitter.h"
#include "sim/console_responder.h"

namespace orvane::emu {

enum class Role { application, bootloader, passthrough };

struct EmulatorOptions {
  std::filesystem::path bus;        // the bus file; the ports' paths are made beside it
  std::filesystem::path state_dir;  // flash contents and summary.json; empty: none written
  std::string mode = "normal";      // how the device starts: normal, stuck or boot
  // The ids the passthrough image presents: "other" 239a:800b; "windows" the application's, as
  // the image built for Windows does; "auto" as the image written says (the Windows build
  // writes its own), 239a:800b for a device that starts in it.
  std::string passthrough_ids = "auto";
  bool lite = false;
  std::string fw = "1.5.30";
  std::string sn = "VKTN-0042";
  std::string name = "VKTN-EMU";
  // The USB location of its hub port ("1-1.2"), the same in every role; empty: none listed.
  std::string location;
  // The versions of the WiFi and Bluetooth images in flash at start; "---" (or empty): erased.
  std::string wifi_version = "2.0.0";
  std::string ble_version = "2.0.4";
  // Between leaving the bus and showing up again after a reset.
  std::chrono::milliseconds settle{500};

  // Faults. Commands are console lines, monitor commands, nRF frames and ROM-loader packets,
  // counted over the device's life from 1.
  std::optional<int> silent_after;     // answer nothing after this many commands
  std::optional<int> drop_at_command;  // this command unplugs the device instead of running
  std::optional<std::chrono::milliseconds> drop_after;    // unplug this long after the start
  std::optional<std::chrono::milliseconds> return_after;  // after an unplug, back on the bus
  NrfFaults nrf;
  bool arduino_extensions = true;  // off: the bootloader's monitor offers no X, Y, Z
  EspFaults esp;
  // When set, the line carries pace_baud / 10 bytes a second each way, as a real UART does.
  int pace_baud = 0;
};

// What the SAMD runs after a reset: the application (at the version its marker carries), the
// passthrough image, or nothing (its bootloader stays).
struct StoredImage {
  bool valid = false;  // the reset vector is programmed
  bool passthrough = false;
  bool windows_build = false;  // the passthrough image built for Windows ("PASSTHROUGH WIN")
  std::string version;
};
StoredImage classify_image(const std::vector<std::uint8_t>& app);

class EmulatedDevice {
 public:
  explicit EmulatedDevice(EmulatorOptions options);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // Runs until `stop` is set, then leaves the bus and writes its state. `dump` asks for the
  // state files, `replug` for an unplug followed by a return under a new path (return_after,
  // or half a second). The flags are meant to be set from signal handlers.
  void run(const std::atomic<bool>& stop, std::atomic<bool>& dump, std::atomic<bool>& replug);

  // Every modelled flash and summary.json into the state folder.
  void write_state() const;

 private:
  struct Port;
  using Clock = std::chrono::steady_clock;

  void enumerate(Role role);
  void unplug();
  // Leaves the bus, and comes back after return_after when that is set.
  void drop();
  void publish() const;
  void service_port();
  Clock::duration wire_time(std::size_t bytes) const;
  void on_client_closed(speed_t speed);
  void on_bytes(std::string_view bytes);
  void console_bytes(std::string_view bytes);
  void send(std::string_view bytes, std::chrono::milliseconds delay = {});
  void flush_output();
  bool gate();
  void reset_to_stored_image();
  void schedule(Clock::duration after, std::function<void()> what);
  void schedule_at(Clock::time_point due, std::function<void()> what);
  void run_timers();
  std::string mode_text() const;
  PortInfo identity() const;
  // The versions the application relays for its modules, read from their flash; none when the
  // module runs no image that reports one.
  std::optional<std::string> wifi_version() const;
  std::optional<std::string> ble_version() const;
  void load_start_images();

  EmulatorOptions opt_;
  std::unique_ptr<LifeLock> life_lock_;  // readers of the bus file tell by it that we are alive
  SamdFlash samd_;
  ConsoleResponder console_;
  NrfBridge nrf_;
  EspRom esp_;
  std::unique_ptr<SambaMonitor> monitor_;

  Role role_ = Role::application;
  bool passthrough_as_app_ = false;  // the passthrough image presents the application's ids
  std::unique_ptr<Port> port_;       // none while off the bus
  int enumerations_ = 0;
  int commands_ = 0;
  bool in_bridge_ = false;
  bool reset_pending_ = false;
  LineSplitter lines_;
  std::string out_;

  struct Timer {
    Clock::time_point due;
    std::function<void()> what;
  };
  std::vector<Timer> timers_;
  Clock::time_point rx_free_{};  // a paced line's ends of its last bytes
  Clock::time_point tx_free_{};
  bool rx_backlog_ = false;  // more bytes waited behind the last ones read
};

}  // namespace orvane::emu
