// The serial layer against real pseudo-terminals (on Windows the in-process port pair): the
// program's side is opened through open_serial_port, the device's side is the pair's master.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto GUARD = 5s;  // failure guard only

// Opens the pair's slave side as the program would. A nullopt read time-out makes read wait until
// all asked bytes come, while a nullopt write time-out lets a write wait without limit.
std::unique_ptr<SerialPort> open_pty(
    const PtyPair& pty, std::optional<std::chrono::milliseconds> read_timeout = 50ms,
    std::optional<std::chrono::milliseconds> write_timeout = std::nullopt, int baud = 115200) {
  SerialSettings s;
  s.baud = baud;
  s.read_timeout = read_timeout;
  s.write_timeout = write_timeout;
  return open_serial_port(pty.slave_path(), s);
}

// Reads from the master until `n` bytes came.
std::string master_read(PtyPair& pty, std::size_t n) {
  // The loop returns what came, possibly short, when GUARD passes or the master closes (nullopt).
  // The caller's EXPECT then shows the difference instead of hanging. An empty part just loops
  // again.
  std::string got;
  auto deadline = Clock::now() + GUARD;
  while (got.size() < n && Clock::now() < deadline) {
    auto part = pty.read(n - got.size(), 100ms);
    if (!part) break;
    got += *part;
  }
  return got;
}

// Calls `poke` until the future is ready (the other thread may not have entered its wait yet).
template <class T>
bool poke_until_ready(std::future<T>& f, const std::function<void()>& poke) {
  // Each round pokes and then gives the future 5 ms. After GUARD it returns false, so a wake that
  // never lands fails the test instead of blocking it.
  auto deadline = Clock::now() + GUARD;
  while (Clock::now() < deadline) {
    poke();
    if (f.wait_for(5ms) == std::future_status::ready) return true;
  }
  return false;
}

// All 256 byte values followed by CR LF LF CR, 260 bytes in all. Any byte the terminal settings
// translated, swallowed or treated as control would change the string.
const std::string ALL_BYTES = [] {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + "\r\n\n\r";
}();

TEST(SerialPort, BytesPassUnchangedBothWays) {
  PtyPair pty;
  // These bytes sit in the terminal's buffer before the port opens.
  ASSERT_TRUE(pty.write("left over from an earlier session"));
  auto port = open_pty(pty, 2000ms);
  EXPECT_EQ(port->bytes_waiting(), 0u);  // dropped at the open
  EXPECT_TRUE(port->is_open());
  EXPECT_EQ(port->path(), pty.slave_path());

  ASSERT_TRUE(pty.write(ALL_BYTES));
  EXPECT_EQ(port->read(ALL_BYTES.size()), ALL_BYTES);

  // The same 260 bytes in the other direction, read back on the master.
  port->write(ALL_BYTES);
  EXPECT_EQ(master_read(pty, ALL_BYTES.size()), ALL_BYTES);
}

TEST(SerialPort, ReadReturnsWhatCameWithinTheTimeOut) {
  PtyPair pty;
  auto port = open_pty(pty, 80ms);
  auto t0 = Clock::now();
  // With nothing sent, the read waits out the whole 80 ms and returns empty. The 70 ms lower bound
  // leaves room for a coarse timer.
  EXPECT_EQ(port->read(10), "");
  EXPECT_GE(Clock::now() - t0, 70ms);

  ASSERT_TRUE(pty.write("abc"));
  EXPECT_EQ(port->read(10), "abc");  // partial after the time-out

  port->set_read_timeout(0ms);
  EXPECT_EQ(port->read(10), "");  // no wait at all
}

TEST(SerialPort, ReadWithoutTimeOutWaitsForAllBytes) {
  PtyPair pty;
  auto port = open_pty(pty, std::nullopt);
  // The read asks for 6 bytes with no time-out, so the two 3-byte writes must be joined into one
  // result "abcdef".
  auto reader = std::async(std::launch::async, [&] { return port->read(6); });
  ASSERT_TRUE(pty.write("abc"));
  ASSERT_TRUE(pty.write("def"));
  ASSERT_EQ(reader.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(reader.get(), "abcdef");
}

TEST(SerialPort, BytesWaitingCountsUnreadInput) {
  PtyPair pty;
  auto port = open_pty(pty);
  EXPECT_EQ(port->bytes_waiting(), 0u);
  ASSERT_TRUE(pty.write("12345"));
  auto deadline = Clock::now() + GUARD;
  while (port->bytes_waiting() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(port->bytes_waiting(), 5u);
  // Reading 2 bytes of the 5 leaves 3 counted as waiting.
  EXPECT_EQ(port->read(2), "12");
  EXPECT_EQ(port->bytes_waiting(), 3u);
}

TEST(SerialPort, CancelReadEndsAPendingReadAndLeavesThePortUsable) {
  PtyPair pty;
  auto port = open_pty(pty, std::nullopt);  // would block for ever
  auto reader = std::async(std::launch::async, [&] { return port->read(10); });
  ASSERT_TRUE(poke_until_ready(reader, [&] { port->cancel_read(); }));
  EXPECT_EQ(reader.get(), "");

  // A cancel with no read pending does not spoil the next read.
  port->cancel_read();
  port->set_read_timeout(2000ms);
  ASSERT_TRUE(pty.write("ok"));
  EXPECT_EQ(port->read(2), "ok");
}

TEST(SerialPort, CancelReadLeavesAPendingWriteAlone) {
  PtyPair pty;
  auto port = open_pty(pty, std::nullopt, std::nullopt);
  const std::string big(256 << 10, 'w');  // far more than the terminal buffers: the write waits
  auto writer = std::async(std::launch::async, [&] { port->write(big); });
  auto reader = std::async(std::launch::async, [&] { return port->read(10); });
  // On a failed assertion the futures' ends join the writer: closing the port first frees it.
  struct CloseFirst {
    SerialPort& port;
    ~CloseFirst() { port.close(); }
  } close_first{*port};
  ASSERT_TRUE(poke_until_ready(reader, [&] { port->cancel_read(); }));
  EXPECT_EQ(reader.get(), "");
  // The writer is still blocked after the cancel: cancel_read ended only the read.
  EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
  // Draining the master makes room, which lets the blocked write finish.
  EXPECT_EQ(master_read(pty, big.size()).size(), big.size());
  ASSERT_EQ(writer.wait_for(GUARD), std::future_status::ready);
  writer.get();
}

TEST(SerialPort, CloseWhileAnotherThreadReads) {
  PtyPair pty;
  auto port = open_pty(pty, std::nullopt);
  auto reader = std::async(std::launch::async, [&] {
    try {
      port->read(10);
      return std::string("returned");
    } catch (const SerialError&) {
      return std::string("threw");
    }
  });
  // Give the reader a chance to block, then close under it: it must leave at once.
  std::this_thread::sleep_for(20ms);
  // The reader is blocked with no time-out. Closing must wake it with a SerialError rather than an
  // empty return.
  port->close();
  ASSERT_EQ(reader.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(reader.get(), "threw");
  EXPECT_FALSE(port->is_open());
  port->close();  // idempotent
  // Once closed, read, write and bytes_waiting each throw rather than act on a dead descriptor.
  EXPECT_THROW(port->read(1), SerialError);
  EXPECT_THROW(port->write("x"), SerialError);
  EXPECT_THROW(port->bytes_waiting(), SerialError);
}

TEST(SerialPort, ReadAndWriteAtOnceFromTwoThreads) {
  PtyPair pty;
  auto port = open_pty(pty, 2000ms);
  // Patterns i*7 and i*13 (mod 256) repeat only every 256 bytes and differ from each other. A
  // lost, reordered or crossed-over byte therefore breaks the comparison.
  const std::size_t n = 200000;
  std::string to_device(n, '\0'), to_program(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    to_device[i] = static_cast<char>(i * 7);
    to_program[i] = static_cast<char>(i * 13);
  }
  // The device echoes nothing; it drains what the program writes and feeds its own stream.
  auto device_in = std::async(std::launch::async, [&] { return master_read(pty, n); });
  auto device_out = std::async(std::launch::async, [&] { return pty.write(to_program); });
  auto program_in = std::async(std::launch::async, [&] {
    std::string got;
    while (got.size() < n) {
      auto part = port->read(n - got.size());
      // An empty part means 2000 ms passed with no byte, so the loop stops rather than spinning.
      if (part.empty()) break;
      got += part;
    }
    return got;
  });
  port->write(to_device);
  EXPECT_EQ(device_in.get(), to_device);
  EXPECT_TRUE(device_out.get());
  EXPECT_EQ(program_in.get(), to_program);
}

TEST(SerialPort, WriteTimesOutWhenNobodyReads) {
  PtyPair pty;
  // With a 100 ms write time-out, a 1 MiB write to a side nobody reads fills the buffer. It must
  // throw with "timeout" in the message.
  auto port = open_pty(pty, 50ms, 100ms);
  std::string big(1 << 20, 'x');
  try {
    port->write(big);
    FAIL() << "write of 1 MiB to a pty nobody reads returned";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
  }
}

TEST(SerialPort, DeviceGoneFailsTheRead) {
  PtyPair pty;
  auto port = open_pty(pty, std::nullopt);
  auto reader = std::async(std::launch::async, [&] {
    try {
      port->read(10);
      return false;
    } catch (const SerialError&) {
      return true;
    }
  });
  // Closing the master is the device going away. The read blocked with no time-out must then fail
  // with SerialError.
  pty.close();
  ASSERT_EQ(reader.wait_for(GUARD), std::future_status::ready);
  EXPECT_TRUE(reader.get());
}

TEST(SerialPort, BaudRatesIncludingTheTouch) {
  PtyPair pty;
  auto port = open_pty(pty, 50ms, std::nullopt, 1200);  // the bootloader touch
  port->set_baud(115200);
  port->set_baud(921600);
#ifndef _WIN32
  EXPECT_THROW(port->set_baud(12345), SerialError);  // termios knows a fixed set of rates
#endif
  // Rate 0 is refused on every system, and the port stays open after the failed call.
  EXPECT_THROW(port->set_baud(0), SerialError);
  EXPECT_TRUE(port->is_open());
  port->close();
}

TEST(SerialPort, OpenFailuresCarryTheSystemReason) {
#ifdef _WIN32
  // Both a COM number that is not present and a device path that does not exist map to ENOENT,
  // with the Windows error code in the message.
  for (const std::string path : {"COM250", "\\\\.\\orvane-no-such-port"}) {
    try {
      open_serial_port(path, {});
      ADD_FAILURE() << path << " opened";
    } catch (const SerialError& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.code(), ENOENT) << what;
      EXPECT_NE(what.find("could not open port " + path + ": [WinError "), std::string::npos)
          << what;
    }
  }
#else
  // A regular file opens but is not a terminal, so it fails with ENOTTY. A file with no
  // permissions fails with EACCES.
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  test::write_file(dir / "locked", "x");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  struct Case {
    std::string path;
    int code;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"/dev/orvane-no-such-port", ENOENT, "No such file or directory"},
      {(dir / "plain").string(), ENOTTY, ""},
  };
  // Root ignores permission bits, so the locked case would open and is only checked for other
  // users.
  if (::geteuid() != 0) cases.push_back({(dir / "locked").string(), EACCES, "denied"});
  for (const auto& c : cases) {
    try {
      open_serial_port(c.path, {});
      ADD_FAILURE() << c.path << " opened";
    } catch (const SerialError& e) {
      std::string what = e.what();
      EXPECT_EQ(e.code(), c.code) << what;
      EXPECT_NE(what.find("could not open port " + c.path + ": [Errno "), std::string::npos)
          << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
#endif
}

// A port this user may not open: the error says what to do and names the group that owns it.
// Run as root, the open is tried by a child that has given up root, since root may open anything.
TEST(SerialPort, APortThisUserMayNotOpenGetsAdviceNamingItsGroup) {
#ifdef _WIN32
  GTEST_SKIP() << "a fact of Linux: device files owned by a group, and a forked child without root";
#else
  PtyPair pty;
  struct stat st {};
  ASSERT_EQ(::stat(pty.slave_path().c_str(), &st), 0);
  const bool root = ::geteuid() == 0;
  // For a user other than root, taking all permissions off the slave makes its open fail with
  // EACCES.
  if (!root) std::filesystem::permissions(pty.slave_path(), std::filesystem::perms::none);
  group* g = ::getgrgid(st.st_gid);
  ASSERT_NE(g, nullptr);
  const std::string group_name = g->gr_name;

  // The pipe carries the child's result to the parent, since expectations failing in a forked
  // child would not reach this process's test report.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "cannot give up root";
    } else {
      try {
        open_serial_port(pty.slave_path(), {});
        out = "opened";
      } catch (const SerialError& e) {
        out = std::to_string(e.code()) + " " + e.what();
      }
    }
    // _exit ends the child without running destructors or atexit handlers that belong to the
    // parent's copy of the state.
    [[maybe_unused]] const auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes when the child exits. This only works because the parent
  // closed its own write end first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);

  // rfind at position 0 returning 0 means the text starts with the EACCES number followed by the
  // open message.
  EXPECT_EQ(got.rfind(std::to_string(EACCES) + " could not open port " + pty.slave_path(), 0), 0u)
      << got;
  for (const std::string& part :
       std::vector<std::string>{"Permission denied", "This user may not open " + pty.slave_path(),
                                "70-orvane-updater.rules", "group '" + group_name + "'",
                                "usermod -aG " + group_name, "plug it in again"})
    EXPECT_NE(got.find(part), std::string::npos) << part << " missing in: " << got;
#endif
}

TEST(PortListing, PathsAndLowercaseIdsFromAnyThread) {
  // Ids must be exactly four lowercase hex digits. A missing id is replaced by "0000" so it
  // passes.
  const std::regex id("[0-9a-f]{4}");
  auto check = [&] {
    for (const auto& p : list_serial_ports()) {
      EXPECT_FALSE(p.path.empty());
      EXPECT_TRUE(std::regex_match(p.vid.value_or("0000"), id)) << *p.vid;
      EXPECT_TRUE(std::regex_match(p.pid.value_or("0000"), id)) << *p.pid;
    }
  };
  // Two threads list ports at the same time, five times each, to check that listing from any
  // thread gives well-formed entries.
  std::thread a([&] {
    for (int i = 0; i < 5; ++i) check();
  });
  std::thread b([&] {
    for (int i = 0; i < 5; ++i) check();
  });
  a.join();
  b.join();
  // Ids are zero-padded to four lowercase hex digits: 0x000b gives "000b" and 0 gives "0000".
  EXPECT_EQ(usb_id_text(0xa380), "a380");
  EXPECT_EQ(usb_id_text(0x000b), "000b");
  EXPECT_EQ(usb_id_text(0), "0000");
  // A default SerialLayer has both its list and open functions set.
  EXPECT_TRUE(SerialLayer{}.list && SerialLayer{}.open);
}

}  // namespace
}  // namespace orvane
