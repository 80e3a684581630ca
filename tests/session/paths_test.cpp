/*
 * Checks how the updater derives its folders and tool paths from the operating system, the machine
 * name, the executable's folder and the HOME and APPDATA variables. A table of cases runs through
 * describe_run and compute_paths inside a temporary tree, so each expected path is a fixed
 * relative path joined onto that tree. A dev run is chosen by writing the DEV_ROOT_MARKER file
 * beside the executable folder, and its content names the source tree. compute_paths is checked to
 * only compute paths, while user_data_dir and firmwares_dir act on the running test process, which
 * has no marker and so runs as packaged, and firmwares_dir creates its folder.
 */
#include "session/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// One platform scenario. Each path is relative, so the test can join it onto the temporary tree or
// onto the bundle folder it computed.
struct Case {
  const char* label;
  Os os;
  const char* machine;
  bool dev;
  bool appdata;  // APPDATA set to <tmp>/roaming
  // Relative to <tmp>/home (user data), <tmp>/roaming or the bundle folder.
  const char* user_data;
  const char* bundle;  // relative to <tmp>; "@src" = the dev source tree
  const char* bossac;  // relative to bundle
  const char* firmwares;
  const char* ui;
  const char* icon;
};

// The packaged bundle folder differs per system even though the executable folder is always
// App/Contents/MacOS: Frameworks beside it on Mac, share/orvane-updater on Linux, the executable
// folder itself on Windows. Dev runs put the bundle at the source tree, and the UI files move
// under ui/.
const Case CASES[] = {
    {"mac_arm64_packaged", Os::Mac, "arm64", false, false,
     "home/Library/Application Support/Orvane Updater", "App/Contents/Frameworks",
     "bin/darwin-arm64/bossac", "home/Library/Application Support/Orvane Updater/firmwares",
     "index.html", "public/app-icon.png"},
    {"mac_intel_packaged_ignores_appdata", Os::Mac, "x86_64", false, true,
     "home/Library/Application Support/Orvane Updater", "App/Contents/Frameworks",
     "bin/darwin-x64/bossac", "home/Library/Application Support/Orvane Updater/firmwares",
     "index.html", "public/app-icon.png"},
    {"windows_with_appdata", Os::Windows, "AMD64", false, true, "roaming/Orvane Updater",
     "App/Contents/MacOS", "bin/win32-x64/bossac.exe", "roaming/Orvane Updater/firmwares",
     "index.html", "public/app-icon.png"},
    {"windows_without_appdata", Os::Windows, "AMD64", false, false, "home/Orvane Updater",
     "App/Contents/MacOS", "bin/win32-x64/bossac.exe", "home/Orvane Updater/firmwares",
     "index.html", "public/app-icon.png"},
    {"linux_packaged", Os::Linux, "x86_64", false, false, "home/Orvane Updater",
     "App/Contents/share/orvane-updater", "bin/linux-x64/bossac", "home/Orvane Updater/firmwares",
     "index.html", "public/app-icon.png"},
    {"linux_dev", Os::Linux, "x86_64", true, false, "home/Orvane Updater", "@src",
     "bin/linux-x64/bossac", "@src/firmwares", "ui/index.html", "ui/public/app-icon.png"},
    {"mac_arm64_dev", Os::Mac, "arm64", true, false,
     "home/Library/Application Support/Orvane Updater", "@src", "bin/darwin-arm64/bossac",
     "@src/firmwares", "ui/index.html", "ui/public/app-icon.png"},
    {"windows_dev_with_appdata", Os::Windows, "AMD64", true, true, "roaming/Orvane Updater", "@src",
     "bin/win32-x64/bossac.exe", "@src/firmwares", "ui/index.html", "ui/public/app-icon.png"},
};

class PathsTest : public ::testing::TestWithParam<Case> {};

TEST_P(PathsTest, ComputesEveryPathForThePlatformAndRunKind) {
  const Case& c = GetParam();
  TempDir tmp;
  // The same executable folder serves every case, so the bundle folders in the table show how each
  // system steps from it to its bundle.
  const fs::path exe_dir = tmp / "App/Contents/MacOS";
  fs::create_directories(exe_dir);
  const fs::path src = tmp / "src";
  // The marker holds the source root followed by a newline. Its presence alone turns the case into
  // a dev run, which the check of is_frozen against !c.dev confirms.
  if (c.dev) write_file(exe_dir / DEV_ROOT_MARKER, src.string() + "\n");
  ScopedEnv home("HOME", (tmp / "home").string());
  // Passing nullopt removes APPDATA for the scope, so cases without it do not pick up the runner's
  // own value.
  ScopedEnv appdata("APPDATA",
                    c.appdata ? std::optional((tmp / "roaming").string()) : std::nullopt);

  // Paths that start with "@src" are replaced by the source folder. For example "@src/firmwares"
  // becomes <tmp>/src/firmwares, and a bare "@src" becomes <tmp>/src. Every other path is joined
  // onto the temporary tree.
  auto resolve = [&](const std::string& rel) {
    return rel.rfind("@src", 0) == 0 ? fs::path(src.string() + rel.substr(4)) : tmp / rel;
  };
  const AppPaths p = compute_paths(describe_run(c.os, c.machine, exe_dir));
  const fs::path bundle = resolve(c.bundle);

  EXPECT_EQ(p.is_frozen, !c.dev);
  EXPECT_EQ(p.bundle_dir, bundle);
  EXPECT_EQ(p.user_data_dir, tmp / c.user_data);
  EXPECT_EQ(p.bossac_path, bundle / c.bossac);
  EXPECT_EQ(p.firmwares_dir, resolve(c.firmwares));
  EXPECT_EQ(p.ui_path, bundle / c.ui);
  EXPECT_EQ(p.icon_path, bundle / c.icon);
  // Only these four are required to be absolute; the UI and icon paths are checked by equality
  // alone.
  for (const fs::path& path : {p.bundle_dir, p.user_data_dir, p.firmwares_dir, p.bossac_path})
    EXPECT_TRUE(path.is_absolute()) << path;
  // Computing paths creates nothing.
  EXPECT_FALSE(fs::exists(p.user_data_dir));
  EXPECT_FALSE(fs::exists(p.firmwares_dir));
}

INSTANTIATE_TEST_SUITE_P(Platforms, PathsTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// Only Mac tells arm64 from x86_64. Windows and Linux map to their x64 folder even for ARM machine
// names. ARCH_DIR is the folder for the system the tests were built on.
TEST(Paths, ArchitectureFolderPerSystem) {
  EXPECT_EQ(arch_dir_for(Os::Mac, "arm64"), "darwin-arm64");
  EXPECT_EQ(arch_dir_for(Os::Mac, "x86_64"), "darwin-x64");
  EXPECT_EQ(arch_dir_for(Os::Windows, "ARM64"), "win32-x64");
  EXPECT_EQ(arch_dir_for(Os::Linux, "aarch64"), "linux-x64");
#ifdef _WIN32
  EXPECT_EQ(ARCH_DIR, "win32-x64");
#else
  EXPECT_EQ(ARCH_DIR, "linux-x64");
#endif
}

// An empty APPDATA is not used, so the Windows user data falls back to HOME followed by "Orvane
// Updater".
TEST(Paths, EmptyAppdataCountsAsUnset) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv appdata("APPDATA", std::string());
  EXPECT_EQ(compute_paths(describe_run(Os::Windows, "AMD64", tmp.path())).user_data_dir,
            tmp / "Orvane Updater");
}

// The test executables have no marker beside them: they run as a packaged application.
TEST(Paths, PackagedFirmwareFolderIsCreatedOnEveryCallAndFailsWhenItCannotBe) {
  // The rest of the test depends on the packaged layout, so it stops at once if the process sees
  // itself as a dev run.
  ASSERT_TRUE(IS_FROZEN);
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv appdata("APPDATA", std::nullopt);
  const fs::path expected = tmp / "home/Orvane Updater/firmwares";
  EXPECT_EQ(user_data_dir(), tmp / "home/Orvane Updater");
  EXPECT_EQ(firmwares_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // After the folder is deleted the next call makes it again, so callers never depend on an
  // earlier call having made it.
  fs::remove_all(tmp / "home");
  EXPECT_EQ(firmwares_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  fs::remove_all(tmp / "home");
  // A plain file where the home folder should be makes directory creation fail, and the error
  // reaches the caller as a filesystem_error rather than being swallowed.
  write_file(tmp / "home", "a file where the home folder should be");
  EXPECT_THROW(firmwares_dir(), fs::filesystem_error);
}

}  // namespace
}  // namespace orvane
