/*
 * Tests redirect_console_to_app_log, which sends descriptors 1 and 2 into logs/app.log under a
 * given folder. The redirect cannot be undone, so each case runs in a forked child through
 * run_in_child, and the parent reads the file afterwards. The first test checks the launch banner
 * built from USER, stdio and raw writes, output of an exec'd child, and that a second launch
 * appends. The second test makes logs a plain file so the redirect fails, and checks that the
 * failure note lands on the unchanged stdout.
 */
#include "app/console_redirect.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/firmware_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// app.log takes over descriptors 1 and 2 for good, so it is exercised in a forked child.
int run_in_child(const std::function<void()>& body) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // _exit skips atexit handlers and gtest teardown in the child, so the stdio buffers are
    // flushed by hand first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
  return status;
}

TEST(AppLog, StandardOutputAndErrorOfProcessAndChildrenGoToAppLog) {
  TempDir tmp;
  const int status = run_in_child([&] {
    ::setenv("USER", "tester", 1);
    // Exit codes 3 to 5 tell which step failed inside the child.
    if (!redirect_console_to_app_log(tmp.path())) ::_exit(3);
    std::printf("(a console note)\n");
    std::fprintf(stderr, "[ERROR] on stderr\n");
    const char msg[] = "raw fd 1\n";
    if (::write(1, msg, sizeof msg - 1) < 0) ::_exit(4);
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/echo", "echo", "from a child process", static_cast<char*>(nullptr));
      ::_exit(5);
    }
    ::waitpid(child, nullptr, 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fs::path app_log = tmp / "logs/app.log";
  EXPECT_EQ(read_file(app_log),
            "\n──── app launched at tester ────\n(a console note)\n[ERROR] on stderr\n"
            "raw fd 1\nfrom a child process\n");
  // A second launch appends.
  run_in_child([&] {
    ::unsetenv("USER");
    redirect_console_to_app_log(tmp.path());
  });
  // Without USER the banner shows "?" in place of the name.
  EXPECT_THAT(read_file(app_log), ::testing::EndsWith("\n──── app launched at ? ────\n"));
}

TEST(AppLog, FailureIsANoteAndOutputsStayAsTheyWere) {
  TempDir tmp;
  test::write_file(tmp / "logs", "not a folder");
  const fs::path out = tmp / "stdout.txt";
  const int status = run_in_child([&] {
    std::FILE* f = std::fopen(out.c_str(), "w");
    ::dup2(::fileno(f), 1);
    if (redirect_console_to_app_log(tmp.path())) ::_exit(3);
    std::printf("still here\n");
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = read_file(out);
  EXPECT_THAT(text, ::testing::StartsWith("(log redirect failed: "));
  EXPECT_THAT(text, ::testing::EndsWith(" )\nstill here\n"));
}

}  // namespace
}  // namespace orvane
