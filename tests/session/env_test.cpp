// Every switch reads an empty value as unset.
#include "common/env.h"

#include <gtest/gtest.h>

#include "firmware/selection.h"
#include "session/sim_settings.h"
#include "session/switches.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::ScopedEnv;

// At this level only the empty string counts as unset. A single space is kept as a value,
// untrimmed.
TEST(Env, AnEmptyValueCountsAsUnset) {
  {
    ScopedEnv v("ORVANE_TEST_SWITCH", "");
    EXPECT_EQ(env_get("ORVANE_TEST_SWITCH"), std::nullopt);
    EXPECT_FALSE(env_is_set("ORVANE_TEST_SWITCH"));
    EXPECT_EQ(env_or("ORVANE_TEST_SWITCH", "fallback"), "fallback");
  }
  ScopedEnv v("ORVANE_TEST_SWITCH", " ");
  EXPECT_EQ(env_get("ORVANE_TEST_SWITCH"), " ");
  EXPECT_TRUE(env_is_set("ORVANE_TEST_SWITCH"));
}

// All twelve switches are set to empty at once. The vector keeps every ScopedEnv alive until the
// test ends, so the settings read below see all of them empty.
TEST(Env, EmptySwitchesGiveTheDefaults) {
  const char* names[] = {"ORVANE_SIM_FW",    "ORVANE_SIM_DEVICE",  "ORVANE_SIM_MODE",
                         "ORVANE_SIM",       "ORVANE_TEE",         "ORVANE_APP_VERSION",
                         "ORVANE_SIM_SN",    "ORVANE_AUTODIALOG",  "ORVANE_STRESS_N",
                         "ORVANE_AUTOSTART", "ORVANE_TRANSPARENT", "ORVANE_FW_DIR"};
  std::vector<std::unique_ptr<ScopedEnv>> empty;
  for (const char* n : names) empty.push_back(std::make_unique<ScopedEnv>(n, ""));

  // Each result must equal the value given when the variable is absent, such as firmware "1.5.30",
  // app version "3.3.0" and serial "1234".
  const SimDeviceSettings sim = sim_device_settings_from_env();
  EXPECT_EQ(sim.firmware, "1.5.30");
  EXPECT_FALSE(sim.lite);
  EXPECT_EQ(sim.mode, "normal");

  const Switches sw = read_switches();
  EXPECT_FALSE(sw.sim);
  EXPECT_FALSE(sw.tee);
  EXPECT_EQ(sw.app_version, "3.3.0");
  EXPECT_EQ(sw.sim_sn, "1234");
  EXPECT_EQ(sw.autodialog, "");
  EXPECT_EQ(sw.autostart_target, 0);
  EXPECT_FALSE(sw.transparent);
  EXPECT_EQ(firmware_dir_override_from_env(), std::nullopt);
}

// Device "lite" sets the lite flag. The firmware and mode text pass through unchanged.
TEST(Env, SimulatedDeviceFromItsSwitches) {
  ScopedEnv fw("ORVANE_SIM_FW", "1.5.41");
  ScopedEnv device("ORVANE_SIM_DEVICE", "lite");
  ScopedEnv mode("ORVANE_SIM_MODE", "boot");
  const SimDeviceSettings sim = sim_device_settings_from_env();
  EXPECT_EQ(sim.firmware, "1.5.41");
  EXPECT_TRUE(sim.lite);
  EXPECT_EQ(sim.mode, "boot");
}

}  // namespace
}  // namespace orvane
