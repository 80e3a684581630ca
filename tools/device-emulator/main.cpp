// orvane-device-emulator: one VKT-N in software on an emulated USB bus, for tests and
// development runs of the updater without hardware. Runs until SIGTERM or SIGINT; SIGUSR1
// writes the state files, SIGUSR2 unplugs the device and plugs it back under a new path.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <iostream>

#include "emulator/emulated_device.h"

namespace {

// Set only by the signal handler and read by the running device; atomics, so the handler's writes
// reach the device loop.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_dump{false};
std::atomic<bool> g_replug{false};

// SIGUSR1 asks for a state dump and SIGUSR2 for a replug; any other signal this handler is
// installed for (SIGTERM, SIGINT) asks the device to stop.
extern "C" void on_signal(int sig) {
  if (sig == SIGUSR1) {
    g_dump = true;
  } else if (sig == SIGUSR2) {
    g_replug = true;
  } else {
    g_stop = true;
  }
}

// A negative count means the option was not given: the default -1 for --drop-after-ms yields no
// timed unplug.
std::optional<std::chrono::milliseconds> ms(long long v) {
  if (v < 0) return std::nullopt;
  return std::chrono::milliseconds(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::emu;
  EmulatorOptions o;
  CLI::App app{"A VKT-N in software on an emulated USB bus", "orvane-device-emulator"};
  std::string bus, state;
  // The -1 defaults mark options that stay off unless set; the device is off the bus for 500 ms at
  // each re-enumeration, and a late frame is answered 3000 ms late.
  long long settle = 500, drop_after = -1, return_after = -1, late_ms = 3000;
  int silent_after = -1, drop_at = -1, nak_frame = -1, late_frame = -1, nrf_drop = -1;
  long long esp_nak = -1, esp_nak_times = -1, esp_silent = -1, esp_drop = -1;
  app.add_option("--bus", bus, "bus file that the updater reads (ORVANE_EMULATED_BUS)")->required();
  app.add_option("--state", state, "folder for the flash contents and summary.json");
  app.add_option("--mode", o.mode, "start mode")->check(CLI::IsMember({"normal", "stuck", "boot"}));
  app.add_flag("--lite", o.lite, "a VKT-N Lite");
  app.add_option("--passthrough-ids", o.passthrough_ids,
                 "ids of the passthrough image: auto (the Windows build's image presents the "
                 "application's ids, as the updater on Windows expects), windows, other")
      ->check(CLI::IsMember({"auto", "windows", "other"}));
  app.add_option("--fw", o.fw, "SAMD application version at start");
  app.add_option("--sn", o.sn, "serial number at start");
  app.add_option("--name", o.name, "device name at start");
  app.add_option("--location", o.location,
                 "USB location of its hub port (\"1-1.2\"), listed on the bus");
  app.add_option("--wifi-version", o.wifi_version,
                 "version of the WiFi module's image at start (--- erased)");
  app.add_option("--ble-version", o.ble_version,
                 "version of the Bluetooth chip's images at start (--- erased)");
  app.add_option("--settle-ms", settle, "time off the bus at each re-enumeration");
  app.add_option("--silent-after", silent_after, "answer nothing after this many commands");
  app.add_option("--drop-at-command", drop_at, "unplug at this command (from 1)");
  app.add_option("--drop-after-ms", drop_after, "unplug this long after the start");
  app.add_option("--return-after-ms", return_after, "plug back in this long after an unplug");
  app.add_option("--nak-frame", nak_frame, "NACK this nRF frame (from 1) once");
  app.add_option("--late-frame", late_frame, "answer this nRF frame (from 1) late");
  app.add_option("--late-ms", late_ms, "how late --late-frame is answered");
  app.add_option("--nrf-drop-at-frame", nrf_drop,
                 "unplug at this nRF frame (from 1): after the erase, before it lands");
  bool plain_monitor = false;
  app.add_flag("--no-arduino-extensions", plain_monitor,
               "the bootloader's monitor offers no [Arduino:XYZ] commands");
  app.add_option("--esp-nak-block", esp_nak, "ESP32 loader: NAK this flash data block (from 0)");
  app.add_option("--esp-nak-times", esp_nak_times, "how often --esp-nak-block is NAK'd (always)");
  app.add_option("--esp-silent-at-block", esp_silent,
                 "ESP32 loader: answer nothing from this flash data block on");
  app.add_option("--esp-drop-at-block", esp_drop, "ESP32 loader: unplug at this flash data block");
  app.add_option("--pace-baud", o.pace_baud, "carry the line at this baud rate (10 bits a byte)");
  app.add_flag("--esp-bad-md5", o.esp.bad_md5, "ESP32 loader: MD5 replies name other contents");
  CLI11_PARSE(app, argc, argv);

  o.bus = bus;
  o.state_dir = state;
  o.settle = std::chrono::milliseconds(settle);
  // Zero is a valid count here (answer nothing from the start), while commands and frames are
  // numbered from 1, so values of 0 or below leave those options unset.
  if (silent_after >= 0) o.silent_after = silent_after;
  if (drop_at > 0) o.drop_at_command = drop_at;
  o.drop_after = ms(drop_after);
  o.return_after = ms(return_after);
  if (nak_frame > 0) o.nrf.nak_frame = nak_frame;
  if (late_frame > 0) o.nrf.late_frame = late_frame;
  if (nrf_drop > 0) o.nrf.drop_frame = nrf_drop;
  // Always set, whether or not a late frame was chosen.
  o.nrf.late_by = std::chrono::milliseconds(late_ms);
  o.arduino_extensions = !plain_monitor;
  // ESP32 data blocks are numbered from 0, so only negative values mean "not given"; block 0 is a
  // valid choice.
  const auto block = [](long long v) -> std::optional<std::uint32_t> {
    if (v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  o.esp.nak_block = block(esp_nak);
  // Overridden only when given; otherwise the emulator's own default applies.
  if (esp_nak_times >= 0) o.esp.nak_times = static_cast<int>(esp_nak_times);
  o.esp.silent_at_block = block(esp_silent);
  o.esp.drop_at_block = block(esp_drop);

  // The handler only sets atomic flags, which is all the device loop needs to react between its
  // steps.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
  // A write to a reader that has gone then fails as an error instead of killing the emulator.
  signal(SIGPIPE, SIG_IGN);

  // Any error while building or running the device ends the emulator with its message and exit
  // code 1.
  try {
    EmulatedDevice device(o);
    device.run(g_stop, g_dump, g_replug);
  } catch (const std::exception& e) {
    std::cerr << "orvane-device-emulator: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
