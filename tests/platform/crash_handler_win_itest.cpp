// The crash trace on Windows: a program that faults leaves its stack in crash_traceback.log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;

TEST(WinCrashTrace, AFaultWritesTheStackAndEndsTheProgramWithItsCode) {
  test::TempDir d;
  const auto r =
      run_process({ORVANE_STANDIN, "crash", d.path().string()}, std::chrono::seconds(60));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(static_cast<unsigned>(r.exit_code), 0xC0000005u);  // the access violation
  std::ifstream in(d / "crash_traceback.log", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("──── session "));
  EXPECT_THAT(log.str(), HasSubstr("Fatal exception 0xc0000005 (EXCEPTION_ACCESS_VIOLATION)"));
  EXPECT_THAT(log.str(), HasSubstr(" (crashed):\n  0x"));
  EXPECT_THAT(log.str(), HasSubstr("orvane_standin.exe + 0x"));
}

}  // namespace
}  // namespace orvane
