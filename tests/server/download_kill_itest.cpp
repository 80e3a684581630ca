// A child process downloads one version again and again, through the loose-file channel or the
// zip catalog, and is killed with SIGKILL at random moments. After every kill the firmware
// folder lists only complete sets, the version already on disk is never lost, and the next start
// clears every leftover.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "firmware/firmware_folder.h"
#include "firmware/firmware_sets.h"
#include "server/downloads.h"
#include "server/local_server.h"
#include "server/zip_builder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Console;
using test::LocalServer;
using test::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_download_leftover(e.path().filename().string()))
      out.push_back(e.path().filename().string());
  return out;
}

// A SAMD image of a realistic size.
std::string image(char fill) {
  std::string img = test::samd_image(0x20008000, 96 * 1024);
  std::fill(img.begin() + 4, img.end(), fill);
  return img;
}

enum class Channel { LooseFiles, ZipCatalog };

class DownloadKill : public ::testing::TestWithParam<Channel> {};

TEST_P(DownloadKill, AnInterruptedDownloadIsNeverAVersionAndItsLeftoversGoAtStart) {
  TempDir root, fw;
  LocalServer server(root.path());
  const std::string old_image = image('o'), new_image = image('n');
  const std::string manifest = R"({"version":"3.0.0","files":{"samd":"VKT-N_firmware_3.0.0.bin"}})";
  server.put("release/3.0.0/manifest.json", manifest);
  server.put("release/3.0.0/VKT-N_firmware_3.0.0.bin", new_image);
  server.put("zips/3.0.0.zip", test::zip_archive({{"manifest.json", manifest},
                                                  {"VKT-N_firmware_3.0.0.bin", new_image}}));
  test::write_file(fw / "2.0.0" / "VKT-N_firmware_2.0.0.bin", old_image);
  // A first fetch comes in slow pieces, so that kills land in the middle of it; replacements
  // take a few milliseconds a cycle, so that kills land in transfers, extractions and moves
  // alike.
  const std::string slow = server.url("/_fault/drip=2"), fast = server.origin();
  const ReleaseVersion release{"3.0.0", {"manifest.json", "VKT-N_firmware_3.0.0.bin"}, "", "", {},
                               {}};

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> moment_ms(0, 40);
  for (int run = 0; run < 40; ++run) {
    // Every other run first fetches a version not on disk yet; the others replace it.
    const bool fresh = run % 2 == 0;
    if (fresh) fs::remove_all(fw / "3.0.0");
    const bool had_new = fs::exists(fw / "3.0.0");
    const std::string base = fresh ? slow : fast;
    // No digest: the archive is fetched at every call, so every call replaces the folder.
    const Json zip_entry = {{"version", "3.0.0"}, {"url", base + "/zips/3.0.0.zip"}};
    // A forked child (no exec: quick to start) that only downloads until it is killed. This
    // process has no other thread and no HTTP state, so the child starts clean.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ServerContext ctx = test::local_context(server, [](const std::string&) {});
      ctx.settings.release_base = base + "/release";
      const LogFn quiet = [](const std::string&) {};
      for (;;) {
        const auto got = GetParam() == Channel::LooseFiles
                             ? ensure_release_version(ctx, "3.0.0", release, fw.path(), quiet)
                             : ensure_version(ctx, "3.0.0", zip_entry, fw.path(), quiet);
        if (!got) ::_exit(1);
      }
    }
    // The kill moment is the point of this test; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself in run " << run;

    // Before and after the start's cleaning, every listed version is a complete set.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& v : list_versions(fw.path())) {
        const FirmwareSet set = resolve_set(v.dir, v.samd);
        ASSERT_TRUE(v.version == "2.0.0" || v.version == "3.0.0") << v.version;
        EXPECT_EQ(read(set.bossac), v.version == "3.0.0" ? new_image : old_image)
            << "run " << run << ", pass " << pass << ": " << v.dir;
      }
      if (pass == 0) {
        Console log;
        clean_download_leftovers(fw.path(), log.fn());
        for (const auto& l : log.lines())
          EXPECT_THAT(
              l, ::testing::AnyOf(
                     ::testing::StartsWith("[WARN] Leftover of an interrupted download removed: "),
                     ::testing::EndsWith(" put back: its replacement was interrupted")));
      }
    }
    EXPECT_TRUE(leftovers(fw.path()).empty()) << "run " << run;
    // A version complete on disk is never lost to an interrupted replacement.
    const auto versions = list_versions(fw.path());
    const bool has_new = !versions.empty() && versions.front().version == "3.0.0";
    EXPECT_TRUE(has_new || !had_new) << "3.0.0 lost in run " << run;
    ASSERT_EQ(versions.back().version, "2.0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, DownloadKill,
                         ::testing::Values(Channel::LooseFiles, Channel::ZipCatalog),
                         [](const auto& info) {
                           return info.param == Channel::LooseFiles ? "LooseFiles" : "ZipCatalog";
                         });

}  // namespace
}  // namespace orvane
