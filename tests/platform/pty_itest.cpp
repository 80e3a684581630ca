// The pseudo-terminal pair itself, seen through a plain descriptor on the slave side (no serial
// layer settings in between), and the scripted peer built on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "support/scripted_peer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto GUARD = 5s;  // failure guard only

class Slave {
 public:
  explicit Slave(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
  ~Slave() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string read(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      auto k = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }

 private:
  int fd_;
};

TEST(PtyPair, RawBothWaysWithoutEcho) {
  PtyPair pty;
  Slave slave(pty.slave_path());
  ASSERT_GE(slave.fd(), 0);
  // Line-editing and signal characters, CR and LF: all must arrive as they are.
  const std::string to_slave = "a\r\nb\x03\x04\x7f\x15\x1a\n\r\0z"s;
  ASSERT_TRUE(pty.write(to_slave));
  EXPECT_EQ(slave.read(to_slave.size()), to_slave);
  // Nothing came back to the master: no echo.
  EXPECT_EQ(pty.read(64, 50ms), "");

  const std::string to_master = "x\ny\r\n";
  ASSERT_EQ(::write(slave.fd(), to_master.data(), to_master.size()),
            static_cast<ssize_t>(to_master.size()));
  std::string got;
  while (got.size() < to_master.size()) {
    auto part = pty.read(64, GUARD);
    ASSERT_TRUE(part && !part->empty());
    got += *part;
  }
  EXPECT_EQ(got, to_master);  // no LF to CR LF translation
}

TEST(PtyPair, SurvivesTheProgramClosingItsSide) {
  PtyPair pty;
  for (int i = 0; i < 3; ++i) {
    auto port = open_serial_port(pty.slave_path(), {});
    port->write("hi");
    EXPECT_EQ(pty.read(2, GUARD), "hi");
    port->close();
  }
  EXPECT_EQ(pty.read(8, 10ms), "");  // still open, just quiet
}

TEST(PtyPair, CloseWakesAPendingReadAndEndsTheMasterSide) {
  PtyPair pty;
  auto reader = std::async(std::launch::async, [&] { return pty.read(8, 60s); });
  std::this_thread::sleep_for(20ms);
  pty.close();
  ASSERT_EQ(reader.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::nullopt);
  EXPECT_EQ(pty.read(8, 10ms), std::nullopt);
  EXPECT_FALSE(pty.write("x"));
  pty.close();  // idempotent
}

TEST(PtyPair, WriteGivesUpWhenNobodyMakesRoomInTime) {
  PtyPair pty;  // nobody reads the slave side
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pty.write(std::string(1 << 20, 'x'), 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, GUARD);
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST(PtyPair, EveryDescriptorIsCloseOnExec) {
  const auto before = open_descriptors();
  PtyPair pty;
  int fresh = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd) || ::fcntl(fd, F_GETFD) < 0) continue;  // not ours, or the listing's
    ++fresh;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_GE(fresh, 2);  // at least the master and the kept slave
}

TEST(ScriptedPeer, AnswersLinesAndRecordsTraffic) {
  test::ScriptedPeer dev([](const std::string& line) {
    return line.rfind("$N", 0) == 0 ? "new nameble=" + line.substr(2) + "\n" : "";
  });
  dev.on_line("#?", "[HW SERIAL]:#?\nVKTN-1|x\n");
  SerialSettings s;
  s.read_timeout = 2000ms;
  auto port = open_serial_port(dev.slave_path(), s);

  port->write("#?\r\n");
  const std::string answer = "[HW SERIAL]:#?\nVKTN-1|x\n";
  EXPECT_EQ(port->read(answer.size()), answer);
  port->write("$NABC\n");
  EXPECT_EQ(port->read(16), "new nameble=ABC\n");
  port->write("#?\n");
  EXPECT_EQ(port->read(answer.size()), answer);
  EXPECT_TRUE(dev.wait_for_line("#?", GUARD, 2));
  EXPECT_EQ(dev.lines(), (std::vector<std::string>{"#?", "$NABC", "#?"}));
  EXPECT_EQ(dev.received(), "#?\r\n$NABC\n#?\n");

  dev.send("\x06");
  EXPECT_EQ(port->read(1), "\x06");
  dev.close();
  EXPECT_THROW(port->read(1), SerialError);  // the line hung up
}

}  // namespace
}  // namespace orvane
