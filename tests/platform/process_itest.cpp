// Child processes with real scripts written at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "platform/process.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto GUARD = 10s;  // failure guard only

class Scripts : public ::testing::Test {
 protected:
  // An executable sh script; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    test::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }
  test::TempDir dir_;
};

// What /proc lists as the open descriptors of `pid`.
std::vector<int> descriptors_of(int pid) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST_F(Scripts, ChildrenGetTheirThreeStandardStreamsAndNothingElse) {
  // Descriptors of ours that a child must not inherit: one opened without close-on-exec (as a
  // library may do), and a child's pipes elsewhere in the process.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto other = start_process({"sh", "-c", "sleep 30; :"});
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "stderr merged" : "stderr piped");
    // The shell has set itself up once it has spoken; it then waits with what it was given.
    auto child = start_process({"sh", "-c", "echo ready; sleep 30; :"}, merge);
    ASSERT_EQ(child->read_stdout(64), "ready\n");
    EXPECT_EQ(descriptors_of(child->pid()), (std::vector<int>{0, 1, 2}));
    child->kill();
    child->wait();
  }
  other->kill();
  other->wait();
  ::close(stray);
}

TEST_F(Scripts, ExitCodesAndSeparateStreams) {
  struct Case {
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'a\\r\\nb\\rc'; exit 255", 255, "a\r\nb\rc", ""},  // CR bytes untouched
      {"kill -9 $$", -1, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = run_process({script("s" + std::to_string(i++), c.body)}, 5000ms);
    EXPECT_EQ(r.exit_code, c.code) << c.body;
    EXPECT_FALSE(r.timed_out) << c.body;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
  }
  auto quiet = run_process({script("q", "echo out; echo err >&2")}, std::nullopt, false);
  EXPECT_EQ(quiet.out, "out\n");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Scripts, ArgumentsPassAsIsAndNamesAreLookedUpOnPath) {
  auto r = run_process({"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "x;y", "'q'", ""},
                       5000ms);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|x;y|'q'||");
}

TEST_F(Scripts, BigOutputOnBothStreamsDoesNotDeadlock) {
  // Error output first: a reader that drained standard output to its end first would hang.
  auto r = run_process(
      {script("big", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; exit 4")}, GUARD);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.out.size(), 300000u);
}

TEST_F(Scripts, HangIsKilledWithItsChildrenAndKeepsItsOutput) {
  auto t0 = Clock::now();
  auto r = run_process({script("hang", "echo started; sleep 30 & sleep 30")}, 150ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(Clock::now() - t0, GUARD);
}

TEST_F(Scripts, StartFailuresThrow) {
  test::write_file(dir_ / "not-exec", "#!/bin/sh\necho hi\n");
  ::chmod((dir_ / "not-exec").c_str(), 0644);
  for (const std::string& prog : {std::string("orvane-no-such-program"),
                                  (dir_ / "missing").string(), (dir_ / "not-exec").string()}) {
    try {
      run_process({prog}, 1000ms);
      ADD_FAILURE() << prog << " started";
    } catch (const ProcessStartError& e) {
      EXPECT_NE(std::string(e.what()).find("could not start " + prog + ": [Errno "),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(start_process({prog}), ProcessStartError) << prog;
  }
  EXPECT_THROW(run_process({}, 1000ms), ProcessStartError);
}

TEST_F(Scripts, StreamsReadFromTwoThreads) {
  auto child = start_process({script("two", "echo o1; echo e1 >&2; echo o2; exit 6")});
  auto drain = [](auto read) {
    std::string all;
    while (auto part = read(4096)) all += *part;
    return all;
  };
  auto out = std::async(std::launch::async, [&] {
    return drain([&](std::size_t n) { return child->read_stdout(n); });
  });
  auto err = std::async(std::launch::async, [&] {
    return drain([&](std::size_t n) { return child->read_stderr(n); });
  });
  EXPECT_EQ(out.get(), "o1\no2\n");
  EXPECT_EQ(err.get(), "e1\n");
  EXPECT_EQ(child->wait(), 6);
  EXPECT_EQ(child->wait_for(0ms), 6);  // stays known after the exit
  EXPECT_GT(child->pid(), 0);
}

TEST_F(Scripts, MergedStderrComesOnStdout) {
  auto child = start_process({script("m", "echo a; echo b >&2; echo c")}, true);
  std::string all;
  while (auto part = child->read_stdout(4096)) all += *part;
  EXPECT_EQ(all, "a\nb\nc\n");
  EXPECT_EQ(child->read_stderr(4096), std::nullopt);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Scripts, KillEndsAHungChildAndItsChildren) {
  auto child = start_process({script("h", "echo up; sleep 30 & sleep 30")});
  EXPECT_EQ(child->read_stdout(4096), "up\n");
  EXPECT_EQ(child->wait_for(30ms), std::nullopt);
  auto rest = std::async(std::launch::async, [&] { return child->read_stdout(4096); });
  child->kill();
  EXPECT_EQ(child->wait(), -1);
  // The background sleep held the pipe too: only the group kill closes it.
  ASSERT_EQ(rest.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(rest.get(), std::nullopt);
  child->kill();  // after the exit: harmless
}

}  // namespace
}  // namespace orvane
