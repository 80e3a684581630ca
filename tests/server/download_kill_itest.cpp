// A child process downloads into one destination again and again and is killed with SIGKILL at
// random moments: no final name ever holds a partial file, and the next download succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "server/downloads.h"
#include "server/local_server.h"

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

TEST(DownloadKill, KilledDownloadsNeverLeaveAPartialFileUnderAFinalName) {
  TempDir root, fw;
  LocalServer server(root.path());
  const std::string a(48 * 1024, 'a'), b(48 * 1024, 'b');
  server.put("release/2.0.0/a.bin", a);
  server.put("release/2.0.0/b.bin", b);
  // Slow pieces, so that most kills land in the middle of a transfer or a move.
  const std::string base = server.url("/_fault/drip=1/release");

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> moment_ms(0, 40);
  const ReleaseVersion entry{"2.0.0", {"a.bin", "b.bin"}, "", "", {}};
  for (int run = 0; run < 50; ++run) {
    // A forked child (no exec: quick to start) that only downloads until it is killed. This
    // process has no other thread and no HTTP state yet, so the child starts clean.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ServerContext ctx = test::local_context(server, [](const std::string&) {});
      ctx.settings.release_base = base;
      const LogFn quiet = [](const std::string&) {};
      for (;;) {
        if (!ensure_release_version(ctx, "2.0.0", entry, fw.path(), quiet)) ::_exit(1);
        try {
          _download_file(ctx, base + "/2.0.0/a.bin", fw / "loose.bin");
        } catch (...) {
          ::_exit(1);
        }
      }
    }
    // The kill moment is the point of this test; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself in run " << run;

    if (fs::exists(fw / "2.0.0")) {
      EXPECT_EQ(read(fw / "2.0.0/a.bin"), a) << "run " << run;
      EXPECT_EQ(read(fw / "2.0.0/b.bin"), b) << "run " << run;
    }
    if (fs::exists(fw / "loose.bin")) {
      EXPECT_EQ(read(fw / "loose.bin"), a) << "run " << run;
    }
  }

  Console log;
  ServerContext ctx = test::local_context(server, log.fn());
  ASSERT_EQ(ensure_release_version(ctx, "2.0.0", entry, fw.path(), log.fn()), fw / "2.0.0");
  _download_file(ctx, server.url("/release/2.0.0/a.bin"), fw / "loose.bin");
  EXPECT_EQ(read(fw / "2.0.0/a.bin"), a);
  EXPECT_EQ(read(fw / "2.0.0/b.bin"), b);
  EXPECT_EQ(read(fw / "loose.bin"), a);
  EXPECT_FALSE(fs::exists(fw / "2.0.0.tmp"));
  EXPECT_FALSE(fs::exists(fw / "loose.bin.part"));
}

}  // namespace
}  // namespace orvane
