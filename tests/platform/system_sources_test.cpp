// The build's choice of per-system files (src/platform/system_sources.cmake), run as a CMake
// script for systems other than this host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult select_sources(const std::filesystem::path& dir, const std::string& system) {
  return run_process({"cmake", "-DDIR=" + dir.string(), "-DSYSTEM=" + system, "-P",
                      (test::source_root() / "src" / "platform" / "system_sources.cmake").string()},
                     std::chrono::seconds(30));
}

TEST(SystemSources, TheRealPlatformFolderBuildsForMacOS) {
  // Every unit has a file for macOS, none of Linux's is taken, and the Cocoa calls are in.
  const auto mac = select_sources(test::source_root() / "src" / "platform", "Darwin");
  EXPECT_EQ(mac.exit_code, 0) << mac.err;
  for (const char* f : {"cocoa_mac.mm\n", "crash_handler_mac.cpp\n", "native_window_mac.cpp\n",
                        "this_process_mac.cpp\n", "serial_port_posix.cpp\n"})
    EXPECT_THAT(mac.err, HasSubstr(f));
  EXPECT_THAT(mac.err, Not(HasSubstr("_linux")));
}

TEST(SystemSources, EachSystemGetsItsFilesAndAMissingOneStopsTheBuild) {
  TempDir d;
  for (const char* f : {"port.h", "port_posix.cpp", "port_win.cpp", "names.h", "names_linux.cpp",
                        "names_mac.mm", "shared.cpp", "fd_posix.h", "fd_posix.cpp"})
    test::write_file(d / f);
  struct Case {
    std::string system, selected;
  } cases[] = {
      {"Linux", "fd_posix.cpp\nnames_linux.cpp\nport_posix.cpp\nshared.cpp\n"},
      {"Darwin", "fd_posix.cpp\nnames_mac.mm\nport_posix.cpp\nshared.cpp\n"},
  };
  for (const auto& c : cases) {
    const auto r = select_sources(d.path(), c.system);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.selected) << c.system;
  }
  // Windows: names has no file for it; fd is internal to the POSIX files (no fd.h).
  const auto win = select_sources(d.path(), "Windows");
  EXPECT_NE(win.exit_code, 0);
  EXPECT_THAT(win.err, HasSubstr("missing: names_win.cpp"));
  EXPECT_THAT(win.err, Not(HasSubstr("fd_win")));
  EXPECT_THAT(win.err, Not(HasSubstr("port_win")));
}

TEST(SystemSources, TheRealPlatformFolderBuildsForLinuxAndWindows) {
  const auto platform = test::source_root() / "src" / "platform";
  const auto here = select_sources(platform, "Linux");
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_THAT(here.err, HasSubstr("serial_port_posix.cpp\n"));
  EXPECT_THAT(here.err, Not(HasSubstr("_win.cpp")));
  const auto win = select_sources(platform, "Windows");
  EXPECT_EQ(win.exit_code, 0) << win.err;
  EXPECT_THAT(win.err, HasSubstr("serial_port_win.cpp\n"));
  EXPECT_THAT(win.err, Not(HasSubstr("_posix.cpp")));
}

}  // namespace
}  // namespace orvane
