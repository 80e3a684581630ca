/*
 * Exercises the session log against real files in a temporary folder. Each write appends one line:
 * a 19-character local-time stamp, a blank, then the message, and reopening a path appends to it.
 * The tests check several rules. A write that would bring the file to its byte limit first moves
 * the file to .1, keeping a set count of older files. The descriptor stays close-on-exec through
 * rotation. Opening in a missing folder throws. Concurrent writers never split a record.
 */
#include "session/session_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/firmware_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;

// Binary mode keeps the bytes and line endings exactly as written, so sizes and lines compare as
// the log produced them.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

constexpr std::size_t STAMP = 19;  // "YYYY-MM-DD HH:MM:SS"

// "message 007": every record of the rotation test has the same length.
std::string numbered(int i) {
  // For 7, n is "7" and two zeros pad it to "message 007", 11 characters long for every i below
  // 1000.
  std::string n = std::to_string(i);
  return "message " + std::string(3 - n.size(), '0') + n;
}

TEST(SessionLog, RecordIsLocalTimeBlankMessage) {
  TempDir tmp;
  {
    SessionLog log(tmp / "updater.log");
    EXPECT_TRUE(log.write("[OK] é ✅"));
  }
  // The first log closed at the end of its scope; opening the same path again adds to the file, so
  // two lines are expected.
  SessionLog again(tmp / "updater.log");  // appends
  again.write("second");
  auto lines = lines_of(tmp / "updater.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::regex record("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, record)) << lines[0];
  EXPECT_EQ(m[1], "[OK] é ✅");
  // Cutting off the stamp leaves the blank that separates it from the message.
  EXPECT_EQ(lines[1].substr(STAMP), " second");
}

#ifdef _WIN32
TEST(SessionLog, FileIsNotInheritedByChildProcessesAlsoAfterRotation) {
  GTEST_SKIP() << "on Linux only: reads the descriptors' close-on-exec flags through /proc";
}
#else
// Every descriptor of this process open on `file`, with whether it is close-on-exec.
std::vector<bool> cloexec_of_descriptors_on(const fs::path& file) {
  std::vector<bool> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry links to the path of the file it has open, which is why the canonical path is
    // compared; an unreadable entry yields an empty path and is skipped.
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // F_GETFD returns -1 on failure, which counts here as not close-on-exec.
    out.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(SessionLog, FileIsNotInheritedByChildProcessesAlsoAfterRotation) {
  TempDir tmp;
  const fs::path file = fs::canonical(tmp.path()) / "updater.log";
  SessionLog log(file, SessionLog::Limits{64, 1});
  EXPECT_EQ(cloexec_of_descriptors_on(file), std::vector<bool>{true});
  // Each record is 19 + 1 + 41 + 1 = 62 bytes against a 64-byte limit, so the second write already
  // rotates.
  for (int i = 0; i < 4; ++i) log.write(numbered(i) + std::string(30, 'x'));  // rotates
  ASSERT_TRUE(fs::exists(file.string() + ".1"));
  EXPECT_EQ(cloexec_of_descriptors_on(file), std::vector<bool>{true});
}
#endif

TEST(SessionLog, OpeningInAMissingFolderThrows) {
  TempDir tmp;
  EXPECT_THROW(SessionLog(tmp / "missing/updater.log"), std::system_error);
}

// Rotation happens before the record that would bring the file to the limit or beyond.
TEST(SessionLog, RotatesAtTheByteLimitKeepingFiveOlderFilesNewestFirst) {
  const std::string msg = numbered(0);
  const std::size_t rec = STAMP + 1 + msg.size() + 1;
  // A record here is 32 bytes. At limit 97, three records make 96 and a fourth would reach 128, so
  // three fit per file. At limit 96, the third would reach the limit exactly, so only two fit.
  for (auto [limit, per_file] : {std::pair{3 * rec + 1, 3}, std::pair{3 * rec, 2}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TempDir tmp;
    const fs::path file = tmp / "updater.log";
    SessionLog log(file, {limit, 5});
    // Eight full files plus one record: the five newest full files remain as .1 to .5 and the
    // three before them are dropped.
    const int total = per_file * 8 + 1;
    for (int i = 0; i < total; ++i) {
      ASSERT_TRUE(log.write(numbered(i)));
    }
    // Current file: the last record alone (a fresh file after the last rotation).
    auto current = lines_of(file);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].substr(STAMP + 1), numbered(total - 1));
    int expected_last = total - 2;
    for (int n = 1; n <= 5; ++n) {
      const fs::path older = tmp / ("updater.log." + std::to_string(n));
      ASSERT_TRUE(fs::exists(older)) << older;
      EXPECT_LT(fs::file_size(older), limit);
      auto lines = lines_of(older);
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(per_file));
      // Skipping the stamp, the blank and "message " reads the number of the file's last record;
      // .1 ends with record total - 2.
      EXPECT_EQ(std::stoi(lines.back().substr(STAMP + 1 + 8)), expected_last);
      expected_last -= per_file;
    }
    EXPECT_FALSE(fs::exists(tmp / "updater.log.6"));
  }
}

TEST(SessionLog, RealLimitRotatesJustBeforeTwoMillionBytes) {
  TempDir tmp;
  const fs::path file = tmp / "updater.log";
  SessionLog log(file);
  const std::string msg(999'979, 'x');  // record = 19 + 1 + 999979 + 1 = 1,000,000 bytes
  log.write(msg);
  EXPECT_EQ(fs::file_size(file), 1'000'000u);
  log.write(msg);  // would reach 2,000,000: rotates first
  EXPECT_EQ(fs::file_size(file), 1'000'000u);
  EXPECT_EQ(fs::file_size(tmp / "updater.log.1"), 1'000'000u);
  // A 5-byte message makes a 26-byte record, which fits beside the million without rotating.
  log.write("small");
  EXPECT_EQ(fs::file_size(file), 1'000'000u + 26u);
}

TEST(SessionLog, ConcurrentRecordsAreNeverSplit) {
  TempDir tmp;
  const fs::path file = tmp / "updater.log";
  {
    // Four threads write 100 records of 63 bytes each, about 25,000 bytes against a 4,096-byte
    // limit, so rotations happen while writes race; only the current file and .1 are read back.
    SessionLog log(file, {4096, 5});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) log.write("t" + std::to_string(t) + std::string(40, 'a' + t));
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::regex whole(".{19} t([0-3])(a{40}|b{40}|c{40}|d{40})");
  std::size_t records = 0;
  for (const fs::path& f : {file, fs::path(file.string() + ".1")}) {
    for (const auto& l : lines_of(f)) {
      ++records;
      EXPECT_TRUE(std::regex_match(l, whole)) << l;
    }
  }
  EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace orvane
