// The device emulator as the updater meets it: a child process on its own bus file, reached
// through the program's serial layer, and cross-checked with Debian's bossac for its bootloader.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "emulator/emulator_fixture.h"
#include "platform/digest.h"
#include "support/scoped_env.h"
#include "update/esp32_flash.h"
#include "update/nrf_flasher.h"
#include "update/serial_flash.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Console;
using test::EmulatorProcess;
using test::LogLines;
using test::split_fields;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The answer to "#?" after its echo line.
std::vector<std::string> identify(Console& c) {
  c.send("#?");
  EXPECT_EQ(c.line(), "[HW SERIAL]:#?");
  return split_fields(c.line().value_or(""));
}

ProcessResult bossac(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bossac"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, 60s);
}

TEST(DeviceEmulator, ApplicationConsoleKeepsNameAndSerialAndExitsCleanly) {
  EmulatorProcess emu({"--fw", "1.5.30", "--sn", "VKTN-1234", "--name", "Kitchen"});
  const auto port = emu.wait_port("a380", "f085");
  EXPECT_EQ(port.serial_number, "VKTN-1234");
  {
    Console c(port.path);
    auto f = identify(c);
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[0], "VKTN-1234");
    EXPECT_EQ(f[1], "Kitchen");
    EXPECT_EQ(f[4], "1.5.30");
    EXPECT_EQ(f[16], "1");
    c.send("WIV");
    EXPECT_EQ(c.line(), "WIFI-V:2.0.0|");
    c.send("BLV");
    EXPECT_EQ(c.line(), "BLE-V:2.0.4|");
    c.send("$NGarage");
    EXPECT_EQ(c.line(), "new nameble=Garage");
    c.send("$SVKTN-7777");
    EXPECT_EQ(c.line(), "new namestring=VKTN-7777");
    f = identify(c);
    EXPECT_EQ(f[0], "VKTN-7777");
    EXPECT_EQ(f[1], "Garage");
  }
  const auto s = emu.summary();
  EXPECT_EQ(s["mode"], "application");
  EXPECT_EQ(s["name"], "Garage");
  EXPECT_EQ(s["serial"], "VKTN-7777");
  EXPECT_EQ(s["bootloader_intact"], true);
  EXPECT_EQ(s["app_base"], 0x2000);

  EXPECT_EQ(emu.stop(SIGINT), 0);
  EXPECT_TRUE(read_emulated_bus(emu.bus().string()).empty());
  EXPECT_FALSE(std::filesystem::exists(port.path));
  EXPECT_EQ(emu.read_summary()["name"], "Garage");
}

TEST(DeviceEmulator, LiteHasItsOwnIdsAndNoModuleAnswers) {
  EmulatorProcess emu({"--lite", "--fw", "1.5.35"});
  const auto app = emu.wait_port("a380", "f086");
  {
    Console c(app.path);
    const auto f = identify(c);
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[16], "2");
    c.send("WIV");
    c.send("BLV");
    c.send("DAP");
    EXPECT_EQ(c.line(300ms), std::nullopt);
  }
  test::touch_1200(app.path);
  emu.wait_gone(app.path);
  const auto boot = emu.wait_port("a380", "000c");
  EXPECT_NE(boot.path, app.path);
}

// Debian's bossac, a client nobody here wrote, reads the bootloader and writes the application
// above it; the reset starts the new application under a new path.
TEST(DeviceEmulator, TouchEntersTheBootloaderWhereBossacWritesTheApplication) {
  EmulatorProcess emu({"--fw", "1.5.30"});
  const auto app = emu.wait_port("a380", "f085");
  {
    Console c(app.path);  // an ordinary session at 115200 changes nothing
  }
  test::touch_1200(app.path);
  emu.wait_gone(app.path);
  const auto boot = emu.wait_port("239a", "000b");

  auto info = bossac({"-p", boot.path, "-i"});
  ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("Device       : ATSAMD21x18"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pages        : 4096"), std::string::npos) << info.out;

  const auto image = test::source_root() / "firmwares" / "VKT-N_firmware_1.5.41.bin";
  auto flash = bossac({"-p", boot.path, "--offset=0x2000", "-e", "-w", "-v", "-R", image.string()});
  ASSERT_EQ(flash.exit_code, 0) << flash.out << flash.err;
  EXPECT_NE(flash.out.find("Verify successful"), std::string::npos);

  const auto back = emu.wait_port("a380", "f085");
  EXPECT_NE(back.path, boot.path);
  EXPECT_NE(back.path, app.path);
  Console c(back.path);
  EXPECT_EQ(identify(c).at(4), "1.5.41");

  // bossac pads the last page with zeros: that is what the flash holds.
  std::string stored = read_file(image);
  stored.resize((stored.size() + 63) / 64 * 64, '\0');
  const auto s = emu.summary();
  EXPECT_EQ(s["bootloader_intact"], true);
  EXPECT_EQ(s["app_sha256"], test::sha256_hex(stored));
  EXPECT_EQ(s["mode"], "application");
}

// A bootloader without the [Arduino:XYZ] commands: Debian's bossac fills each page through its
// word-copy applet, run with G, and its verify reads back what it wrote.
TEST(DeviceEmulator, BossacWritesAndVerifiesThroughTheAppletOnAPlainMonitor) {
  EmulatorProcess emu({"--mode", "boot", "--no-arduino-extensions"});
  const auto boot = emu.wait_port("239a", "000b");
  const auto image = test::source_root() / "firmwares" / "VKT-N_firmware_1.5.41.bin";
  auto flash = bossac({"-p", boot.path, "--offset=0x2000", "-e", "-w", "-v", "-R", image.string()});
  ASSERT_EQ(flash.exit_code, 0) << flash.out << flash.err;
  EXPECT_NE(flash.out.find("Verify successful"), std::string::npos) << flash.out;
  emu.wait_port("a380", "f085");
  const auto s = emu.summary();
  EXPECT_EQ(s["app_sha256"], test::sha256_hex(read_file(image)));
  EXPECT_EQ(s["bootloader_intact"], true);
}

TEST(DeviceEmulator, BossacWithoutTheOffsetDestroysTheBootloaderAndTheSummaryTellsIt) {
  EmulatorProcess emu({"--mode", "boot"});
  const auto boot = emu.wait_port("239a", "000b");
  const auto image = test::source_root() / "firmwares" / "VKT-N_firmware_1.5.41.bin";
  auto flash = bossac({"-p", boot.path, "-e", "-w", image.string()});
  ASSERT_EQ(flash.exit_code, 0) << flash.out << flash.err;
  EXPECT_EQ(emu.summary()["bootloader_intact"], false);
}

// A stuck device runs the passthrough image: silent console, passthrough ids, and its
// bootloader behind the touch; the passthrough image written back starts the passthrough.
TEST(DeviceEmulator, StuckDeviceIsThePassthroughImage) {
  EmulatorProcess emu({"--mode", "stuck"});
  const auto stuck = emu.wait_port("239a", "800b");
  {
    Console c(stuck.path);
    c.send("#?");
    EXPECT_EQ(c.line(300ms), std::nullopt);
  }
  EXPECT_EQ(emu.summary()["mode"], "passthrough");
  test::touch_1200(stuck.path);
  const auto boot = emu.wait_port("239a", "000b");
  const auto image = test::source_root() / "firmwares" / "passthroughESP32-115200.bin";
  auto flash = bossac({"-p", boot.path, "--offset=0x2000", "-e", "-w", "-v", "-R", image.string()});
  ASSERT_EQ(flash.exit_code, 0) << flash.out << flash.err;
  const auto back = emu.wait_port("239a", "800b");
  EXPECT_NE(back.path, stuck.path);
}

// The passthrough image built for Windows presents the application's ids (which the updater on
// Windows waits for); --passthrough-ids other keeps 239a:800b for it.
TEST(DeviceEmulator, TheWindowsPassthroughImagePresentsTheApplicationIds) {
  const auto image = test::source_root() / "firmwares" / "passthroughESP32-115200-win.bin";
  for (const std::string ids : {"auto", "other"}) {
    EmulatorProcess emu({"--mode", "boot", "--passthrough-ids", ids});
    const auto boot = emu.wait_port("239a", "000b");
    auto flash = bossac({"-p", boot.path, "--offset=0x2000", "-e", "-w", "-R", image.string()});
    ASSERT_EQ(flash.exit_code, 0) << flash.out << flash.err;
    if (ids == "auto")
      emu.wait_port("a380", "f085");
    else
      emu.wait_port("239a", "800b");
    EXPECT_EQ(emu.summary()["mode"], "passthrough") << ids;
  }
}

TEST(DeviceEmulator, BootModeStartsInTheBootloader) {
  EmulatorProcess emu({"--mode", "boot", "--lite"});
  emu.wait_port("a380", "000c");
  EXPECT_EQ(emu.summary()["mode"], "bootloader");
}

std::filesystem::path write_nrf_image(const test::TempDir& dir, const std::string& name,
                                      std::size_t n, int seed) {
  std::string json = "[";
  std::string raw;
  for (std::size_t i = 0; i < n; ++i) {
    const int b = static_cast<int>((i * 37 + static_cast<std::size_t>(seed)) % 251);
    json += (i ? "," : "") + std::to_string(b);
  }
  json += "]";
  test::write_file(dir / name, json);
  return dir / name;
}

std::string nrf_bytes(std::size_t n, int seed) {
  std::string raw;
  for (std::size_t i = 0; i < n; ++i) {
    raw += static_cast<char>((i * 37 + static_cast<std::size_t>(seed)) % 251);
  }
  return raw;
}

NrfOptions quick_nrf() {
  NrfOptions ctx;
  ctx.port_holder = [](const std::string&) { return std::optional<std::string>(); };
  ctx.timings.after_open = 50ms;
  ctx.timings.after_handshake = 50ms;
  ctx.timings.after_erase = 50ms;
  ctx.timings.ack_timeout = 500ms;
  return ctx;
}

// The update engine's own Bluetooth and name steps against the emulated application: the
// images land in the nRF flash, the chip takes its default name, STEP-5 names it again. Also over
// a line paced as a real UART carries it, where the commit, the last byte STEP-4 writes before it
// closes the port, is still crossing the line when the port is closed.
void engine_writes_bluetooth_images_then_name_and_serial(const std::vector<std::string>& line) {
  std::vector<std::string> args = {"--sn", "VKTN-1000", "--name", "Old"};
  args.insert(args.end(), line.begin(), line.end());
  EmulatorProcess emu(args);
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  const auto app = emu.wait_port("a380", "f085");
  test::TempDir dir;
  const auto soft = write_nrf_image(dir, "soft.json", 1000, 1);
  const auto firm = write_nrf_image(dir, "firm.json", 700, 2);

  test::RealIo real;
  LogLines nrf;
  flash_nrf(real.io, app.path, firm, soft, nrf.fn(), quick_nrf());
  EXPECT_FALSE(nrf.has_error());
  EXPECT_TRUE(nrf.has("[PROGRESS][firm] 100%"));
  EXPECT_TRUE(nrf.has("[NRFFLASH] Flash process completed."));
  // The device takes the commit in on its own time, after STEP-4 has closed the port.
  auto s = emu.summary_when([](const nlohmann::json& j) { return j["name"] == "VKTN-0001"; });
  EXPECT_EQ(s["nrf_soft_sha256"], test::sha256_hex(nrf_bytes(1000, 1)));
  EXPECT_EQ(s["nrf_firm_sha256"], test::sha256_hex(nrf_bytes(700, 2)));
  EXPECT_EQ(s["name"], "VKTN-0001");

  LogLines serial;
  SerialFlashOptions sctx;
  sctx.timings.name_settle = sctx.timings.serial_settle = sctx.timings.resend_settle = 50ms;
  flash_serial(real.io, "VKTN-2000", "Lounge", serial.fn(), sctx);
  EXPECT_FALSE(serial.has_error());
  EXPECT_TRUE(serial.has("[SERIALFLASH] new nameble=Lounge")) << serial.all();
  EXPECT_TRUE(serial.has("[CTX] STEP-5 name confirmed on device: Lounge (try 1/3)"));
  s = emu.summary();
  EXPECT_EQ(s["name"], "Lounge");
  EXPECT_EQ(s["serial"], "VKTN-2000");
}

TEST(DeviceEmulator, EngineWritesBluetoothImagesThenNameAndSerial) {
  engine_writes_bluetooth_images_then_name_and_serial({});
}

TEST(DeviceEmulator, EngineWritesBluetoothImagesThenNameAndSerialOverAPacedLine) {
  engine_writes_bluetooth_images_then_name_and_serial({"--pace-baud", "115200"});
}

// What a client writes just before it closes the port reaches the device ahead of the close, as
// over a real line: the erase, a chunk frame and the commit, still crossing a slow line when the
// client is gone, land in the Bluetooth bridge, and nothing of them at the head of the next
// client's first console line.
TEST(DeviceEmulator, PacedLineCarriesBytesWrittenBeforeTheCloseAheadOfIt) {
  // At 1200 baud the 42 bytes take a third of a second to cross.
  EmulatorProcess emu({"--name", "Old", "--pace-baud", "1200"});
  const auto app = emu.wait_port("a380", "f085");
  const std::string data = nrf_bytes(32, 5);
  {
    Console bridge(app.path);
    bridge.send("DAP");
    ASSERT_EQ(bridge.line(), "DAP bridge ready");
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    bridge.port().write('\x03' + build_chunk_frame(0, bytes) + '\x02');
  }
  auto s = emu.summary_when([](const nlohmann::json& j) { return j["name"] == "VKTN-0001"; });
  EXPECT_EQ(s["name"], "VKTN-0001");
  EXPECT_EQ(s["nrf_soft_sha256"], test::sha256_hex(data));

  Console c(app.path);
  c.send("$NNew");
  // The bridge's late answers may come first.
  std::optional<std::string> l;
  while ((l = c.line()) && *l != "new nameble=New") {
  }
  EXPECT_EQ(l, "new nameble=New");
}

// The application reports its modules' versions from their flash: the images the engine's own
// steps write, an erased Bluetooth chip ("BLE-V:---"), and a WiFi module without a runnable image
// (no answer at all).
TEST(DeviceEmulator, ModuleVersionsFollowTheFlashedImages) {
  EmulatorProcess emu({"--wifi-version", "---", "--ble-version", "---"});
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  const auto firmwares = test::source_root() / "firmwares";
  test::RealIo real;
  auto app = emu.wait_port("a380", "f085");
  // The version line that answers `command`; the bridge's own late lines are passed over.
  const auto ask = [&](const std::string& command) {
    Console c(app.path);
    c.send(command);
    std::optional<std::string> l;
    while ((l = c.line(300ms)) && l->find("-V:") == std::string::npos) {
    }
    return l;
  };
  EXPECT_EQ(ask("WIV"), std::nullopt);
  EXPECT_EQ(ask("BLV"), "BLE-V:---");

  LogLines nrf;
  flash_nrf(real.io, app.path, firmwares / "dataflashfirm.json", firmwares / "dataflashsoft.json",
            nrf.fn(), quick_nrf());
  ASSERT_FALSE(nrf.has_error()) << nrf.all();
  EXPECT_EQ(ask("BLV"), "BLE-V:2.0.5|");

  // The WiFi module is reached through the passthrough image, written by the bootloader.
  const auto write_samd = [&](const char* name, const char* vid, const char* pid) {
    test::touch_1200(app.path);
    const auto boot = emu.wait_port("239a", "000b");
    const auto r =
        bossac({"-p", boot.path, "--offset=0x2000", "-e", "-w", "-R", (firmwares / name).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    app = emu.wait_port([&](const PortInfo& p) { return p.vid == vid && p.pid == pid; });
  };
  write_samd("passthroughESP32-115200.bin", "239a", "800b");
  LogLines esp;
  esp32_flash(real.io, app.path, (firmwares / "NINA_W102-2.0.0.rc.bin").string(), "STEP-2",
              esp.fn());
  write_samd("VKT-N_firmware_1.5.41.bin", "a380", "f085");
  EXPECT_EQ(ask("WIV"), "WIFI-V:2.0.0|");
  const auto s = emu.summary();
  EXPECT_EQ(s["wifi_version"], "2.0.0");
  EXPECT_EQ(s["ble_version"], "2.0.5");

  // Images without a version marker: the Bluetooth chip is unreadable again.
  test::TempDir dir;
  flash_nrf(real.io, app.path, write_nrf_image(dir, "firm.json", 700, 2),
            write_nrf_image(dir, "soft.json", 1000, 1), nrf.fn(), quick_nrf());
  EXPECT_EQ(ask("BLV"), "BLE-V:---");
}

// An unplug at the first chunk frame, after the erase: the chip is left erased, and the device
// back on the bus reports it unreadable.
TEST(DeviceEmulator, BluetoothWriteCutAfterTheEraseLeavesTheChipUnreadable) {
  EmulatorProcess emu({"--nrf-drop-at-frame", "1", "--return-after-ms", "100"});
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  const auto app = emu.wait_port("a380", "f085");
  const auto firmwares = test::source_root() / "firmwares";
  test::RealIo real;
  LogLines log;
  flash_nrf(real.io, app.path, firmwares / "dataflashfirm.json", firmwares / "dataflashsoft.json",
            log.fn(), quick_nrf());
  EXPECT_TRUE(log.has("[ERROR] NRFFLASH Failed")) << log.all();
  const auto back = emu.wait_port([&](const PortInfo& p) { return p.path != app.path; });
  Console c(back.path);
  c.send("BLV");
  EXPECT_EQ(c.line(), "BLE-V:---");
  const auto s = emu.summary();
  EXPECT_EQ(s["nrf_soft_sha256"], "");
  EXPECT_EQ(s["nrf_firm_sha256"], "");
}

TEST(DeviceEmulator, NackedAndLateFramesAreRetried) {
  EmulatorProcess emu({"--nak-frame", "2", "--late-frame", "4", "--late-ms", "700"});
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  const auto app = emu.wait_port("a380", "f085");
  test::TempDir dir;
  const auto soft = write_nrf_image(dir, "soft.json", 1500, 3);
  const auto firm = write_nrf_image(dir, "firm.json", 10, 4);
  test::RealIo real;
  LogLines log;
  flash_nrf(real.io, app.path, firm, soft, log.fn(), quick_nrf());
  EXPECT_TRUE(log.has("real NACK 0x15 (chip rejected block) @ 0x200, retry 1/3"));
  EXPECT_TRUE(log.has("no response (timeout, device silent) @ 0x400, retry 1/3"));
  EXPECT_FALSE(log.has_error());
  EXPECT_EQ(emu.summary()["nrf_soft_sha256"], test::sha256_hex(nrf_bytes(1500, 3)));
}

TEST(DeviceEmulator, DropsOffTheBusAndComesBackUnderAnotherPath) {
  EmulatorProcess emu({"--drop-at-command", "2", "--return-after-ms", "200"});
  const auto app = emu.wait_port("a380", "f085");
  Console c(app.path);
  EXPECT_EQ(identify(c).at(0), "VKTN-0042");
  c.send("#?");  // the second command: the cable is pulled
  emu.wait_gone(app.path);
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) c.port().read(16);
      },
      SerialError);
  const auto back = emu.wait_port("a380", "f085");
  EXPECT_NE(back.path, app.path);
  Console again(back.path);
  EXPECT_EQ(identify(again).at(0), "VKTN-0042");

  // SIGUSR2 pulls it out and plugs it back in at once.
  emu.signal(SIGUSR2);
  emu.wait_gone(back.path);
  EXPECT_NE(emu.wait_port("a380", "f085").path, back.path);
}

// A bus file given by a relative path still publishes absolute port paths (a reader resolves a
// relative one against its own folder), and a killed emulator, which cannot clear its bus file,
// leaves no port listed.
TEST(DeviceEmulator, RelativeBusPublishesAbsolutePathsAndAKilledEmulatorLeavesNoPort) {
  test::TempDir dir;
  const auto bus = dir / "bus.json";
  auto child =
      start_process({test::emulator_exe().string(), "--bus",
                     std::filesystem::relative(bus, std::filesystem::current_path()).string()},
                    true);
  const auto listed = [&] { return read_emulated_bus(bus.string()); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listed().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto ports = listed();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(ports[0].path).is_absolute()) << ports[0].path;
  Console c(ports[0].path);
  EXPECT_EQ(identify(c).at(0), "VKTN-0042");

  ::kill(child->pid(), SIGKILL);
  EXPECT_EQ(child->wait_for(10s), -1);
  EXPECT_NE(read_file(bus).find(ports[0].path), std::string::npos);  // still in the file
  EXPECT_TRUE(listed().empty());
}

TEST(DeviceEmulator, FallsSilentAfterGivenCommands) {
  EmulatorProcess emu({"--silent-after", "1"});
  Console c(emu.wait_port("a380", "f085").path);
  EXPECT_EQ(identify(c).size(), 17u);
  c.send("#?");
  EXPECT_EQ(c.line(300ms), std::nullopt);
}

// A JavaScript ESP32 flasher from npm, nobody's code here, writes and verifies an image through
// the passthrough's ROM loader, plain and compressed.
TEST(DeviceEmulator, NpmEsp32FlasherWritesThroughThePassthrough) {
  EmulatorProcess emu({"--mode", "stuck"});
  const auto port = emu.wait_port("239a", "800b");
  test::TempDir dir;
  std::string image;
  for (int i = 0; i < 40000; ++i) image += static_cast<char>((i * 7919 + i / 256) % 256);
  image[0] = static_cast<char>(0xE9);  // an ESP32 image begins with its magic byte
  test::write_file(dir / "wifi.bin", image);

  auto r = run_process({"sh", (test::tests_dir() / "emulator" / "js" / "run.sh").string(),
                        port.path, (dir / "wifi.bin").string()},
                       120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Chip is ESP32-D0WD-V3"), std::string::npos) << r.out;

  const std::string md5 = md5_hex(image);
  EXPECT_EQ(emu.summary()["esp_md5"], md5);
}

}  // namespace
}  // namespace orvane
