// The update engine's SAMD steps with our flasher against the device emulator: STEP-1 and
// STEP-3 of the real sequence pass the pre-erase checks (flash base 0x2000) and write both
// images above the bootloader; a device lost after the erase and one that never answers end the
// step in the runner's phases.
#include <gtest/gtest.h>

#include <mutex>

#include "emulator/emulator_fixture.h"
#include "samba/bossac_tool.h"
#include "samba/flasher_fixture.h"
#include "support/scoped_env.h"
#include "update/real_steps.h"
#include "update/step_io.h"
#include "update/tool_runner.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::EmulatorProcess;
using test::LogLines;

std::string firmware(const char* name) {
  return (test::source_root() / "firmwares" / name).string();
}

// The real steps with the WiFi, Bluetooth and name operations taken as done.
class SamdOnly final : public RealUpdateSteps {
 public:
  using RealUpdateSteps::RealUpdateSteps;
  void esp32_flash(const StepContext&, const std::string&, const std::string&, const std::string&,
                   const LogFn&) override {}
  void flash_nrf(const StepContext&, const std::string&, const std::string&, const std::string&,
                 const LogFn&) override {}
  void flash_serial(const StepContext&, const std::string&, const std::string&,
                    const LogFn&) override {}
};

// The whole sequence from the application port; STEP-2, STEP-4 and STEP-5 are stood in for,
// their port waits are real.
TEST(EngineSamd, Step1AndStep3WriteThroughTheChecksWithOurFlasher) {
  reset_bossac_version_cache();
  EmulatorProcess emu({"--fw", "1.5.30"});
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  const auto app = emu.wait_port("a380", "f085");

  RealStepOptions options;
  options.bossac.tool = test::flasher_exe();
  SamdOnly steps(options);
  test::RealIo real;
  FirmwareSet fw;
  fw.passthr = firmware("passthroughESP32-115200.bin");
  fw.bossac = firmware("VKT-N_firmware_1.5.41.bin");
  SequenceTiming timing;
  timing.sleep = [](std::chrono::milliseconds) {};
  LogLines log;
  const bool failed = run_update_sequence(
      app.path, "VKTN-0042", "VKTN-EMU", fw, 0, log.fn(), [](Event, const JsonArgs&) {}, steps,
      real.io, timing);
  EXPECT_FALSE(failed) << log.all();
  for (const std::string step : {"STEP-1", "STEP-3"}) {
    EXPECT_TRUE(log.has("[INFO-i] " + step + " Address      : 0x2000")) << log.all();
    EXPECT_TRUE(log.has("[CTX] " + step +
                        " bossac flash base=0x2000 → OK, bootloader (0x0-0x2000) preserved"))
        << log.all();
    EXPECT_TRUE(log.has("[" + step + "] Device       : ATSAMD21G18A"));
    EXPECT_TRUE(log.has("[" + step + "] Verify successful"));
    EXPECT_TRUE(log.has("[" + step + "] Exited with code 0"));
  }
  EXPECT_TRUE(log.has(" bossac=[Version 1.0.0 (Orvane SAMD flasher, base 0x2000)] ")) << log.all();
  EXPECT_TRUE(log.has("[STEP-3] [==============================] 100% (64/64 pages)"));
  emu.wait_port("a380", "f085");
  const auto s = emu.summary();
  EXPECT_EQ(s["bootloader_intact"], true);
  EXPECT_EQ(s["app_version"], "1.5.41");
  EXPECT_EQ(s["mode"], "application");
}

TEST(EngineSamd, DeviceLostAfterTheEraseIsPhaseDropAfterErase) {
  // Commands up to the erase: the -i probe's seven (N, V, two id reads, lock, status, user row),
  // then the flash run's N, V, two id reads, bootloader checksum and X; the next one unplugs.
  EmulatorProcess emu({"--mode", "boot", "--drop-at-command", "14"});
  const auto port = emu.wait_port("239a", "000b").path;
  BossacOptions options;
  options.tool = test::flasher_exe();
  options.pause = 0ms;
  LogLines log;
  test::RealIo real;
  try {
    bossac(real.io, port, firmware("VKT-N_firmware_1.5.41.bin"), "STEP-3", log.fn(), options);
    ADD_FAILURE() << "the flash succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("exited with code 1 [drop-after-erase]"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(log.has("[CTX] STEP-3 bossac flash base=0x2000 → OK")) << log.all();
  EXPECT_TRUE(log.has("[STEP-3] Erase flash")) << log.all();
  EXPECT_TRUE(
      log.has("[DIAG] STEP-3 bossac failed: phase=drop-after-erase connected=True "
              "erased=True"))
      << log.all();
  EXPECT_EQ(emu.summary()["bootloader_intact"], true);
}

// A bootloader that never answers: the flash command alone gives "never-connected" within the
// (shortened) limit, and the engine's probe refuses the step before any erase.
TEST(EngineSamd, SilentBootloaderIsNeverConnectedAndRefusedBeforeErase) {
  test::ScopedEnv scale(samba::TIME_SCALE_ENV, "0.05");
  EmulatorProcess emu({"--mode", "boot", "--silent-after", "0"});
  const auto port = emu.wait_port("239a", "000b").path;
  const auto image = firmware("VKT-N_firmware_1.5.41.bin");

  LogLines run;
  test::RealIo real;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    run_executable(real.processes,
                   {test::flasher_exe().string(), "-p", port, "-e", "-w", "-v", "-R", image},
                   "STEP-3", run.fn(), 10s);
    ADD_FAILURE() << "the flash succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("[never-connected]"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_TRUE(run.has("[STEP-3 ERROR] No device found on " + port)) << run.all();

  BossacOptions options;
  options.tool = test::flasher_exe();
  options.pause = 0ms;
  LogLines engine;
  try {
    bossac(real.io, port, image, "STEP-3", engine.fn(), options);
    ADD_FAILURE() << "the flash succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("SAM-BA not responding (pre-erase probe)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(engine.has("Erase flash"));
  EXPECT_EQ(emu.summary()["bootloader_intact"], true);
}

// The development run finds its flasher at bin/<arch>/bossac of the source tree: ours.
TEST(EngineSamd, SourceTreeFlasherIsOurs) {
  const auto r =
      run_process({(test::source_root() / "bin" / "linux-x64" / "bossac").string(), "--help"}, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Orvane SAMD flasher"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvane
