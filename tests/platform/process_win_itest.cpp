// The process runner on Windows against a real child program (tests/fixtures/standin_tool.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/process.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// GUARD bounds only a run that has gone wrong. Passing runs end long before it, so raising it
// costs nothing on success.
constexpr auto GUARD = 30s;  // failure guard only: Wine starts programs slowly under load

// Puts ORVANE_STANDIN in front as argv[0], so each test lists only the steps the child program is
// to perform.
std::vector<std::string> standin(std::vector<std::string> steps) {
  steps.insert(steps.begin(), ORVANE_STANDIN);
  return steps;
}

TEST(WinProcess, ExitCodesAndSeparateStreams) {
  // The child writes one text to stdout and another to stderr, then exits with 3. The result must
  // keep them apart and report the exit code.
  const auto r = run_process(standin({"out", "to out", "err", "to err", "exit", "3"}), GUARD);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");

  // With the third argument false, stderr is not captured, so "dropped" never shows up while
  // stdout is still kept.
  const auto quiet = run_process(standin({"out", "x", "err", "dropped"}), GUARD, false);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "x");
  EXPECT_EQ(quiet.err, "");
}

TEST(WinProcess, ArgumentsPassAsIs) {
  // The values cover a space, an empty argument, an inner quote, trailing backslashes, backslashes
  // before a quote, a tab and non-ASCII text. The child prints each on its own line, so any wrong
  // quoting in the command line shows as a changed, split or missing line.
  const std::vector<std::string> args = {"plain",         "with space", "",
                                         "quote\"inside", "trailing\\", "back\\\\\"slash",
                                         "tab\there",     "été"};
  auto argv = standin({"args"});
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_process(argv, GUARD);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r.out, expected);
}

// The child writes 1,000,000 bytes to each stream. If the runner drained one pipe at a time, the
// child would block on the other full pipe and the run would stall until GUARD.
TEST(WinProcess, BigOutputOnBothStreamsDoesNotDeadlock) {
  const auto r = run_process(standin({"big", "1000000"}), GUARD);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(WinProcess, AHangIsKilledAndKeepsItsOutput) {
  // A 500 ms limit against a 60000 ms sleep must end in timed_out with exit code -1. What the
  // child wrote before the kill must still be in out.
  const auto hang = run_process(standin({"out", "before", "sleep", "60000"}), 500ms);
  EXPECT_TRUE(hang.timed_out);
  EXPECT_EQ(hang.exit_code, -1);
  EXPECT_EQ(hang.out, "before");
}

TEST(WinProcess, KillEndsAHungChildAndItsChildren) {
  test::TempDir d;
  const auto pidfile = d / "grandchild.pid";
  auto child =
      start_process(standin({"child", "pidfile", pidfile.string(), "sleep", "60000"}), false);
  // The first child starts the second and ends; wait for the second to be up.
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  // The file may exist before the grandchild has written its pid into it, so an empty file counts
  // as not ready yet.
  while (!std::filesystem::exists(pidfile) || std::filesystem::file_size(pidfile) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the grandchild never started";
    std::this_thread::sleep_for(20ms);
  }
  DWORD grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_NE(grandchild, 0u);
  // SYNCHRONIZE is the only right needed to wait on the process. Holding the handle from before
  // the kill keeps the process object alive, so the pid cannot be reused by another process
  // meanwhile.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(h, nullptr);
  child->kill();
  EXPECT_EQ(::WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the grandchild outlived the kill";
  ::CloseHandle(h);
  // After the kill the direct child must still be reapable, with wait_for giving its status within
  // GUARD.
  EXPECT_TRUE(child->wait_for(GUARD).has_value());
}

TEST(WinProcess, StreamsReadAsTheyComeAndMerged) {
  // With true, stderr is merged into stdout. So read_stdout yields both texts in order, and
  // read_stderr has nothing to give.
  auto child = start_process(standin({"out", "one", "err", "two", "exit", "4"}), true);
  std::string all;
  while (auto part = child->read_stdout(64)) all += *part;
  EXPECT_EQ(all, "onetwo");
  EXPECT_FALSE(child->read_stderr(64).has_value());
  EXPECT_EQ(child->wait(), 4);
  EXPECT_GT(child->pid(), 0);
}

TEST(WinProcess, StartFailuresThrow) {
  // A program that cannot be found and an empty argument list both fail at start with
  // ProcessStartError rather than giving a result.
  EXPECT_THROW(run_process({"orvane-no-such-program-here"}, 5s), ProcessStartError);
  EXPECT_THROW(run_process({}, 5s), ProcessStartError);
  try {
    start_process({"orvane-no-such-program-here"});
    FAIL() << "started";
  } catch (const ProcessStartError& e) {
    // The message names the program and carries the Windows error code in brackets.
    EXPECT_THAT(e.what(), HasSubstr("could not start orvane-no-such-program-here: [WinError "));
  }
}

}  // namespace
}  // namespace orvane
