// STEP-4 against a scripted DAP bridge on the master side of a real pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/pty.h"
#include "protocol/identification_lines.h"
#include "support/firmware_fixture.h"
#include "update/log_recorder.h"
#include "update/nrf_flasher.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogRecorder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The SAMD application's DAP bridge: takes the handshake, the erase and commit bytes and the
// chunk frames; answers each frame (counted from 0, retries included) with what `reply` says.
class DapBridge {
 public:
  // One chunk frame as parsed: the target address, the payload, and the whole frame as received,
  // including header and check byte.
  struct Frame {
    std::uint32_t addr = 0;
    std::string data;
    std::string raw;
  };
  using Reply = std::function<std::string(const Frame&, std::size_t index)>;

  // thread_ is the last member, so the reader thread starts only after pty_, the lock and the
  // lists exist. Declaring thread_ earlier would let run() use members that are not yet built.
  explicit DapBridge(Reply reply) : reply_(std::move(reply)), thread_([this] { run(); }) {}
  // Closing on destruction stops and joins the reader, so it cannot outlive the members it uses.
  ~DapBridge() { close(); }

  // The slave path is handed to the flasher as its serial port, while the bridge works on the
  // master side.
  const std::string& path() const { return pty_.slave_path(); }
  // Sends bytes to the program at once.
  void send(std::string_view bytes) { pty_.write(bytes); }
  // stop_ ends the loop at its next turn, and closing the pty makes a pending read return no
  // value, so the join can finish. A second close does not join again, because joinable() is false
  // after the first.
  void close() {
    stop_ = true;
    pty_.close();
    if (thread_.joinable()) thread_.join();
  }

  std::string received() const {
    std::lock_guard lk(m_);
    return received_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lk(m_);
    return frames_;
  }
  // What the program sent, as a list of commands: "DAP", "erase", "frame@<addr>", "commit".
  std::vector<std::string> commands() const {
    std::lock_guard lk(m_);
    return commands_;
  }
  // Blocks up to 5 s until at least n commands have been parsed. It returns false on timeout, so
  // the test can assert instead of hanging.
  bool wait_for_commands(std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return commands_.size() >= n; });
  }
  // The device vanishes (the line hangs up) when frame number `n` arrives, without answering.
  void hang_up_at_frame(std::size_t n) { hang_up_at_ = n; }
  // Returns once everything the program wrote so far has been read and parsed: two reads in a
  // row found the line empty.
  void settle() {
    // Waits for two more empty reads from now. The first might have begun before the last bytes
    // arrived, so only the second shows the line was drained. It gives up after 5 s.
    std::unique_lock lk(m_);
    const auto seen = idle_;
    cv_.wait_for(lk, 5s, [&] { return idle_ >= seen + 2; });
  }

 private:
  // Reads in 20 ms slices. An empty result is a timeout and bumps idle_ for settle(); no value at
  // all means the pty is closed, and the thread ends.
  void run() {
    std::string buf;
    while (!stop_) {
      auto data = pty_.read(4096, 20ms);
      if (!data) return;
      if (data->empty()) {
        {
          std::lock_guard lk(m_);
          ++idle_;
        }
        cv_.notify_all();
        continue;
      }
      // buf keeps partial frames across reads, and parse removes only complete commands from its
      // front.
      buf += *data;
      {
        std::lock_guard lk(m_);
        received_ += *data;
      }
      parse(buf);
    }
  }

  // Takes complete commands from the front of buf in a loop. It returns as soon as the next
  // command is incomplete, leaving those bytes for the next read.
  void parse(std::string& buf) {
    for (;;) {
      std::string command;
      std::string answer;
      // The first NRF_HANDSHAKE.size() bytes are always taken as the handshake. If they differ
      // they are recorded as "junk" but still consumed, so later bytes parse as commands.
      if (!handshake_) {
        if (buf.size() < NRF_HANDSHAKE.size()) return;
        command = buf.substr(0, NRF_HANDSHAKE.size()) == NRF_HANDSHAKE ? "DAP" : "junk";
        handshake_ = true;
        buf.erase(0, NRF_HANDSHAKE.size());
      } else if (buf.empty()) {
        return;
      } else if (static_cast<std::uint8_t>(buf[0]) == NRF_CMD_CHUNK) {
        // Layout: command byte, a 4-byte little-endian address at bytes 1–4, a 2-byte
        // little-endian length n at bytes 5–6, n data bytes from byte 7, then one check byte, 8 +
        // n bytes in all. Parsing waits until the length and then the whole frame are present.
        if (buf.size() < 7) return;
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[i]); };
        const std::size_t n = byte(5) | (byte(6) << 8);
        if (buf.size() < 8 + n) return;
        Frame f;
        // The top byte is widened to uint32 before the 24-bit shift, because a promoted int would
        // have to hold that byte in its sign bit.
        f.addr = byte(1) | (byte(2) << 8) | (byte(3) << 16) | (std::uint32_t{byte(4)} << 24);
        f.data = buf.substr(7, n);
        f.raw = buf.substr(0, 8 + n);
        buf.erase(0, 8 + n);
        char addr[32];
        // Addresses print as lower-case hex without 0x, so 512 becomes "frame@200".
        std::snprintf(addr, sizeof addr, "frame@%x", f.addr);
        command = addr;
        std::size_t index;
        {
          std::lock_guard lk(m_);
          // The index counts every frame received, retries included. reply_ and hang_up_at_ both
          // use this index.
          index = frames_.size();
          frames_.push_back(f);
        }
        // Hanging up happens after the frame is stored but before it becomes a command or gets an
        // answer, so commands() never lists it.
        if (index == hang_up_at_) {
          pty_.close();
          return;
        }
        answer = reply_(f, index);
      } else {
        const auto b = static_cast<std::uint8_t>(buf[0]);
        // Any other single byte is recorded as erase, commit or "junk", and only that byte is
        // consumed.
        command = b == NRF_CMD_ERASE ? "erase" : b == NRF_CMD_COMMIT ? "commit" : "junk";
        buf.erase(0, 1);
      }
      {
        // The command is recorded and waiters are woken before the answer is written.
        std::lock_guard lk(m_);
        commands_.push_back(command);
      }
      cv_.notify_all();
      // An empty reply means silence, which the flasher meets as a timeout.
      if (!answer.empty()) pty_.write(answer);
    }
  }

  PtyPair pty_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string received_;
  std::vector<Frame> frames_;
  std::vector<std::string> commands_;
  bool handshake_ = false;
  // SIZE_MAX means never. It is atomic because the test thread sets it while the reader thread
  // compares against it.
  std::atomic<std::size_t> hang_up_at_{SIZE_MAX};
  // Guarded by m_, like the recorded lists, since settle() reads it from the test thread.
  std::size_t idle_ = 0;  // reads that found the line empty
  std::thread thread_;
};

// A real port whose close reports a failure (after closing).
class FailingClosePort : public SerialPort {
 public:
  // Forwards every call to the wrapped real port; only close behaves differently.
  explicit FailingClosePort(std::unique_ptr<SerialPort> inner) : inner_(std::move(inner)) {}
  const std::string& path() const override { return inner_->path(); }
  bool is_open() const override { return inner_->is_open(); }
  std::size_t bytes_waiting() override { return inner_->bytes_waiting(); }
  std::string read(std::size_t max) override { return inner_->read(max); }
  void write(std::string_view data) override { inner_->write(data); }
  void cancel_read() override { inner_->cancel_read(); }
  void set_baud(int baud) override { inner_->set_baud(baud); }
  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    inner_->set_read_timeout(t);
  }
  // The inner port really closes first, so the descriptor is released, and then the error is
  // thrown for the flasher to report.
  void close() override {
    inner_->close();
    throw SerialError("[Errno 5] Input/output error", 5);
  }

 private:
  std::unique_ptr<SerialPort> inner_;
};

// The one-byte acknowledgement and rejection answers that the bridge writes.
const std::string ACK(1, static_cast<char>(NRF_ACK));
const std::string NACK(1, static_cast<char>(NRF_NACK));

// Builds an image as a JSON array of byte values, where value i is (i*7+3) mod 256: 3, 10, 17 and
// so on, wrapping past 255. This makes offsets visible in the data.
std::string image_json(std::size_t size) {
  std::string out = "[";
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ',';
    out += std::to_string((i * 7 + 3) % 256);
  }
  return out + "]";
}

// The same bytes as image_json, in raw form, for comparing with what the frames carried.
std::string image_bytes(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((i * 7 + 3) % 256);
  return out;
}

class NrfFlashTest : public ::testing::Test {
 protected:
  // Images of the given sizes, the port free, no pauses, and an acknowledgement wait that is a
  // failure guard unless a test expects silence.
  void images(std::size_t soft, std::size_t firm) {
    test::write_file(dir / "soft.json", image_json(soft));
    test::write_file(dir / "firm.json", image_json(firm));
  }
  // Flashes firm.json and soft.json from the temp dir over the given port. The fake process runner
  // stands in for external commands, and the recorder collects the lines.
  void flash(const std::string& port) {
    flash_nrf({serial, processes}, port, dir / "firm.json", dir / "soft.json", log.log(), options);
  }
  // A port_holder that returns nullopt reports the port as free without asking any tool. The
  // zeroed pauses keep tests fast.
  NrfOptions quick(std::chrono::milliseconds ack_timeout = 5s) {
    NrfOptions c;
    c.port_holder = [](const std::string&) { return std::nullopt; };
    c.timings.after_open = c.timings.after_handshake = c.timings.after_erase = 0ms;
    c.timings.retry_pause = 1ms;
    c.timings.ack_timeout = ack_timeout;
    c.timings.before_commit = 0ms;
    return c;
  }

  test::TempDir dir;
  LogRecorder log;
  SerialLayer serial;  // the real ports
  test::FakeProcessRunner processes;
  // Tests replace options before calling flash when they need a shorter acknowledgement wait.
  NrfOptions options = quick();
};

TEST_F(NrfFlashTest, SendsHandshakeEraseFramesAndCommitWithProgress) {
  // The soft image goes as two frames: 512 bytes at 0 and 488 at 0x200. The firm image goes as one
  // 3-byte frame at 0x26000, and then the commit is sent.
  images(1000, 3);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  const std::string port = bridge.path();
  flash(port);

  // Each image fills half the bar by bytes sent. 512 of 1000 soft bytes give 25.6, shown as 26%;
  // the whole soft image gives 50%, and the 3 firm bytes bring it to 100%.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[INFO] Starting Bluetooth Update..", "[INFO] Preparing Bluetooth Chip..",
                  "[NRFFLASH] Sending DAP handshake...", "[INFO] Erasing Bluetooth Chip..",
                  "[NRFFLASH] Sending ERASE command...", "[INFO] Programming Bluetooth Chip..",
                  "[NRFFLASH] Sending block \"soft\" at 0x0", "[PROGRESS][soft] 26%",
                  "[PROGRESS][soft] 50%", "[NRFFLASH] Sending block \"firm\" at 0x26000",
                  "[PROGRESS][firm] 100%", "[NRFFLASH] Port closed properly.",
                  "[NRFFLASH] Flash process completed."));
  // The commit may be parsed after flash returns, so the test waits for all six commands before
  // reading them.
  ASSERT_TRUE(bridge.wait_for_commands(6));
  EXPECT_THAT(bridge.commands(),
              ElementsAre("DAP", "erase", "frame@0", "frame@200", "frame@26000", "commit"));

  const auto frames = bridge.frames();
  ASSERT_EQ(frames.size(), 3u);
  const auto soft = image_bytes(1000);
  EXPECT_EQ(frames[0].data, soft.substr(0, 512));
  EXPECT_EQ(frames[1].data, soft.substr(512));
  EXPECT_EQ(frames[2].data, image_bytes(3));
  // Length field little-endian: 488 = 0x01e8.
  EXPECT_EQ(frames[1].raw.substr(0, 7), std::string("\x01\x00\x02\x00\x00\xe8\x01", 7));
  // XOR over all 8 + n bytes being zero means the last byte equals the XOR of header and data.
  for (const auto& f : frames) {
    std::uint8_t x = 0;
    for (char c : f.raw) x ^= static_cast<std::uint8_t>(c);
    EXPECT_EQ(x, 0) << "frame at " << f.addr;  // the check byte cancels header and data
  }
}

TEST_F(NrfFlashTest, ExactHalvesOfProgressGoToTheEvenNeighbour) {
  // With 2048-byte images, each 512-byte chunk adds 12.5 points.
  images(2048, 2048);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  flash(bridge.path());
  auto lines = log.lines();
  std::vector<std::string> progress;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress),
               [](const std::string& l) { return l.rfind("[PROGRESS]", 0) == 0; });
  // 12.5 -> 12, 37.5 -> 38, 62.5 -> 62, 87.5 -> 88.
  EXPECT_THAT(progress,
              ElementsAre("[PROGRESS][soft] 12%", "[PROGRESS][soft] 25%", "[PROGRESS][soft] 38%",
                          "[PROGRESS][soft] 50%", "[PROGRESS][firm] 62%", "[PROGRESS][firm] 75%",
                          "[PROGRESS][firm] 88%", "[PROGRESS][firm] 100%"));
}

TEST_F(NrfFlashTest, NackThenTimeoutsIsReportedAsChipNack) {
  images(10, 0);
  // The first try is rejected and the three retries go unanswered for 250 ms each, four frames in
  // all. Because the chip rejected once, the failure is reported as a chip NACK and never as
  // silence.
  options = quick(250ms);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t i) { return i == 0 ? NACK : ""; });
  flash(bridge.path());
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("[NRFFLASH] real NACK 0x15 (chip rejected block) @ 0x0, retry 1/3"));
  EXPECT_THAT(lines, Contains("[NRFFLASH] no response (timeout, device silent) @ 0x0, retry 2/3"));
  EXPECT_THAT(lines, Contains("[NRFFLASH] no response (timeout, device silent) @ 0x0, retry 3/3"));
  EXPECT_THAT(lines, Contains("\n[NRFFLASH] ERROR chip NACK (0x15) for chunk @ 0x0 — the "
                              "Bluetooth chip answered but REJECTED the data → likely "
                              "chip/hardware problem"));
  EXPECT_THAT(lines, Contains("[ERROR] NRFFLASH chip NACK — Bluetooth chip problem"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("ERROR no response"))));
  EXPECT_EQ(bridge.frames().size(), 4u);
}

TEST_F(NrfFlashTest, ChunkAcknowledgedOnThirdAttemptGoesOn) {
  images(600, 0);
  options = quick(250ms);
  // Frame 0 is rejected, frame 1 gets no answer, and every later frame is acknowledged, so the
  // chunk at 0 succeeds on its third try.
  DapBridge bridge([](const DapBridge::Frame&, std::size_t i) {
    return i == 0 ? NACK : i == 1 ? std::string() : ACK;
  });
  flash(bridge.path());
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("[NRFFLASH] real NACK 0x15 (chip rejected block) @ 0x0, retry 1/3"));
  EXPECT_THAT(lines, Contains("[NRFFLASH] no response (timeout, device silent) @ 0x0, retry 2/3"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("retry 3/3"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("[ERROR]"))));
  EXPECT_THAT(lines, Contains("[PROGRESS][soft] 50%"));
  auto frames = bridge.frames();
  ASSERT_GE(frames.size(), 4u);  // three tries of the first chunk, then the second chunk
  // The third try resends the first frame byte for byte.
  EXPECT_EQ(frames[2].raw, frames[0].raw);
  EXPECT_EQ(frames[3].addr, 0x200u);
  // The answer of the second try never came, so the second chunk's first answer may be that
  // one: the chunk goes out again until an answer is surely its own.
  EXPECT_THAT(lines, Contains("[NRFFLASH] ACK that may answer chunk 0x0 (answers out of step) @ "
                              "0x200, retry 1/3"));
  EXPECT_EQ(lines.back(), "[NRFFLASH] Flash process completed.");
}

TEST_F(NrfFlashTest, DeviceTextIsRelayedAndAckInsideItCounts) {
  // ACK bytes may arrive inside the device's text. The byte still counts as the answer, and the
  // text around it is relayed as lines.
  images(600, 0);
  const std::string ident =
      "VKTN-1234|BLE-NAME|WIFI|0.0.0.0|1.5.41|1|homenet|s3cr3t-pw|STWF|192.168.10.99|"
      "255.255.255.0|192.168.10.1|0|0|0|0|1";
  DapBridge bridge([&](const DapBridge::Frame&, std::size_t i) {
    // Frame 0's answer splits "writing" around the ACK and carries an identification line whose
    // password field must be masked.
    if (i == 0) return "dap: writ" + ACK + "ing\r\n" + ident + "\r\n";
    return "\xe9t\xe9 " + ACK + "\n";  // Latin-1 text around the reply
  });
  flash(bridge.path());
  auto lines = log.lines();
  EXPECT_EQ(log.count("[NRFFLASH] dap: writing"), 1u);  // CR LF ends one line, not two
  EXPECT_THAT(lines, Contains("[NRFFLASH] VKTN-1234|BLE-NAME|WIFI|0.0.0.0|1.5.41|1|homenet|"
                              "********|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|1"));
  // The Latin-1 byte 0xE9 is relayed as UTF-8 é.
  EXPECT_THAT(lines, Contains("[NRFFLASH] \u00e9t\u00e9"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("s3cr3t-pw"))));
  // No retry is logged, because every frame was answered inside the text.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("retry"))));
  EXPECT_THAT(lines, Contains("[PROGRESS][soft] 50%"));
}

// The relay masks with the one mask of the identification line (the same table as STEP-5's).
TEST_F(NrfFlashTest, RelaysEveryShapeOfTheIdentificationLineMasked) {
  images(10, 0);
  std::string text;
  // The fixture tables give each identification line with its expected logged form and its
  // secrets, plus lines without a password that pass unchanged. All of them come with the single
  // frame's answer.
  for (const auto& c : test::ident_line_cases()) text += c.line + "\r\n";
  for (const auto& l : test::lines_without_password()) text += l + "\n";
  DapBridge bridge([&](const DapBridge::Frame&, std::size_t) { return text + ACK; });
  flash(bridge.path());
  std::vector<std::string> want;
  for (const auto& c : test::ident_line_cases()) want.push_back("[NRFFLASH] " + c.logged);
  for (const auto& l : test::lines_without_password()) {
    // Empty lines are not relayed, so they are left out of the expected list.
    if (!l.empty()) want.push_back("[NRFFLASH] " + l);
  }
  // The device's lines, in whatever order the two threads logged them among the step's own.
  std::vector<std::string> relayed;
  // Lines the step logs itself are filtered out. What remains must be exactly the device's lines,
  // in any order.
  for (const auto& l : log.starting_with("[NRFFLASH] ")) {
    const bool own = l.starts_with("[NRFFLASH] Sending ") ||
                     l == "[NRFFLASH] Port closed properly." ||
                     l == "[NRFFLASH] Flash process completed.";
    if (!own) relayed.push_back(l);
  }
  EXPECT_THAT(relayed, ::testing::UnorderedElementsAreArray(want));
  for (const auto& c : test::ident_line_cases()) {
    for (const auto& secret : c.secrets) {
      EXPECT_THAT(log.lines(), Not(Contains(HasSubstr(secret)))) << c.what;
    }
  }
}

// What the bridge really did with each frame, and when its answer comes: in time, one frame late
// (held until the next frame arrives), or never. The images are committed only when every
// chunk has an answer that is surely its own; whatever the run says, a committed image is one
// whose every chunk the bridge stored.
TEST_F(NrfFlashTest, AnswersOutOfStepNeverCommitAChunkThatWasNotStored) {
  // in_time answers frame i with its own result. one_late answers frame i with frame i-1's result.
  // first_late holds frame 0's answer until frame 1 arrives and then sends both.
  enum class Delivery { in_time, one_late, first_late };
  struct Shape {
    const char* what;
    Delivery delivery;
    // The bridge rejects the n-th write (from 1) of the chunk at `addr`.
    std::function<bool(std::uint32_t addr, int nth)> rejects;
    std::set<std::size_t> lost;   // frames whose answer never comes
    std::set<std::size_t> extra;  // frames followed by one ACK too many
    bool committed;
  };
  const auto none = [](std::uint32_t, int) { return false; };
  const auto first_0x400 = [](std::uint32_t a, int n) { return a == 0x400 && n == 1; };
  const Shape shapes[] = {
      {"in time", Delivery::in_time, none, {}, {}, true},
      {"in time, first write of 0x400 rejected", Delivery::in_time, first_0x400, {}, {}, true},
      {"one late", Delivery::one_late, none, {}, {}, true},
      {"one late, first write of 0x400 rejected", Delivery::one_late, first_0x400, {}, {}, true},
      // The rejection of 0x200's second write comes with 0x400's first frame: it cannot be told
      // from a rejection of 0x400.
      {"one late, second write of 0x200 rejected",
       Delivery::one_late,
       [](std::uint32_t a, int n) { return a == 0x200 && n == 2; },
       {},
       {},
       false},
      {"one late, 0x200 always rejected",
       Delivery::one_late,
       [](std::uint32_t a, int) { return a == 0x200; },
       {},
       {},
       false},
      {"first answer late, then a rejection",
       Delivery::first_late,
       [](std::uint32_t a, int n) { return a == 0x0 && n == 2; },
       {},
       {},
       true},
      {"first answer lost", Delivery::in_time, none, {0}, {}, true},
      {"first answer lost, first write of 0x400 rejected",
       Delivery::in_time,
       first_0x400,
       {0},
       {},
       false},
      {"0x200 never answered", Delivery::in_time, none, {1, 2, 3, 4}, {}, false},
      {"one answer too many", Delivery::in_time, none, {}, {1}, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    log.clear();
    // Each shape flashes four 512-byte chunks at 0, 0x200, 0x400 and 0x600, with an empty firm
    // image.
    images(4 * 512, 0);
    options = quick(200ms);
    options.timings.before_commit = 200ms;
    // What the bridge did with frame i, from the frames written so far.
    const auto truth = [&](const std::vector<DapBridge::Frame>& frames, std::size_t i) {
      int nth = 0;
      for (std::size_t j = 0; j <= i; ++j) nth += frames[j].addr == frames[i].addr;
      return shape.rejects(frames[i].addr, nth) ? NACK : ACK;
    };
    std::vector<DapBridge::Frame> seen;  // the bridge's thread only
    // Runs on the bridge thread. A lost frame yields an empty answer, and one_late still shifts
    // that silence onto the next frame.
    DapBridge bridge([&](const DapBridge::Frame& f, std::size_t i) {
      seen.push_back(f);
      const auto answer = [&](std::size_t j) {
        return shape.lost.count(j) ? std::string() : truth(seen, j);
      };
      std::string out;
      switch (shape.delivery) {
        case Delivery::in_time:
          out = answer(i);
          break;
        case Delivery::one_late:
          if (i > 0) out = answer(i - 1);
          break;
        case Delivery::first_late:
          if (i == 1) out = answer(0) + answer(1);
          if (i > 1) out = answer(i);
          break;
      }
      if (shape.extra.count(i)) out += ACK;
      return out;
    });
    flash(bridge.path());
    // Lets a commit or frame written just before flash returned be parsed before the commands are
    // read.
    bridge.settle();
    const auto frames = bridge.frames();
    const auto commands = bridge.commands();
    const auto lines = log.lines();
    const bool committed = std::find(commands.begin(), commands.end(), "commit") != commands.end();
    const bool errors = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[ERROR]", 0) == 0;
    });
    EXPECT_EQ(committed, shape.committed);
    // A run either commits or logs an [ERROR] line, never both and never neither.
    EXPECT_NE(committed, errors);
    EXPECT_EQ(lines.back(),
              committed ? "[NRFFLASH] Flash process completed."
                        : "[NRFFLASH] Flash process ended: Bluetooth images not committed.");
    if (committed) {
      // For a committed run, each chunk address must have at least one frame that the bridge truly
      // acknowledged, whatever answers the flasher saw.
      for (std::uint32_t addr = 0; addr < 4 * 512; addr += 512) {
        bool stored = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          stored |= frames[i].addr == addr && truth(frames, i) == ACK;
        }
        EXPECT_TRUE(stored) << "chunk @ " << addr << " committed but never stored";
      }
    }
  }
}

TEST_F(NrfFlashTest, DeviceTextWithoutLineEndIsCappedAndTheTransferGoesOn) {
  images(600, 0);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t i) {
    // Frame 0's answer is 200000 'x' bytes with no line end before its ACK. The ACK still counts,
    // and the next frame's newline ends the capped line.
    return i == 0 ? std::string(200000, 'x') + ACK : "\n" + ACK;
  });
  flash(bridge.path());
  const auto relayed = log.starting_with("[NRFFLASH] xxx");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_LT(relayed[0].size(), 8192u);
  EXPECT_THAT(relayed[0], HasSubstr("more bytes dropped"));
  EXPECT_EQ(log.lines().back(), "[NRFFLASH] Flash process completed.");
  EXPECT_THAT(log.lines(), Contains("[PROGRESS][soft] 50%"));
}

TEST_F(NrfFlashTest, FailedSoftBlockStillSendsFirmBlockButNoCommit) {
  images(1000, 1000);
  // Every frame goes unanswered for 60 ms. The chunk at 0 is sent four times and the rest of the
  // soft block is skipped, yet the firm block is still tried the same way and the commit is
  // withheld.
  options = quick(60ms);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return std::string(); });
  flash(bridge.path());
  bridge.settle();
  EXPECT_THAT(bridge.commands(),
              ElementsAre("DAP", "erase", "frame@0", "frame@0", "frame@0", "frame@0", "frame@26000",
                          "frame@26000", "frame@26000", "frame@26000"));
  const std::string silent =
      " — device never answered DAP (silent) → not a chip NACK, device stuck / not in DAP mode";
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("\n[NRFFLASH] ERROR no response (timeout) for chunk @ 0x0" + silent));
  EXPECT_THAT(lines,
              Contains("\n[NRFFLASH] ERROR no response (timeout) for chunk @ 0x26000" + silent));
  // One summary error is logged per failed block.
  EXPECT_EQ(log.count("[ERROR] NRFFLASH no response — device silent (not in DAP mode)"), 2u);
  EXPECT_THAT(lines, Not(Contains(HasSubstr("[PROGRESS]"))));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("[NRFFLASH] Commit not sent: not every chunk was acknowledged.",
                          "[NRFFLASH] Port closed properly.",
                          "[NRFFLASH] Flash process ended: Bluetooth images not committed."));
}

TEST_F(NrfFlashTest, PortHeldByAnotherProgramSendsNothing) {
  images(10, 10);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  int opened = 0;
  SerialLayer layer;
  // Wraps the real open so the test can count calls.
  layer.open = [&](const std::string& p, const SerialSettings& s) {
    ++opened;
    return open_serial_port(p, s);
  };
  serial = layer;
  std::string asked;
  options.port_holder = [&](const std::string& p) -> std::optional<std::string> {
    asked = p;
    return "OrvaneControl";
  };
  // The holder check runs before any open. The holder's name is logged, the step aborts, the
  // counting open is never called and the bridge receives no bytes.
  flash(bridge.path());
  EXPECT_EQ(asked, bridge.path());
  EXPECT_THAT(log.lines(), ElementsAre("[NRFFLASH] Port " + bridge.path() +
                                           " is held by 'OrvaneControl' — aborting STEP-4",
                                       "[ERROR] NRFFLASH port busy"));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(bridge.received(), "");
}

TEST_F(NrfFlashTest, WithoutAGivenCheckThePortUserIsAskedThroughTheRunner) {
#ifdef _WIN32
  GTEST_SKIP() << "on Linux only: the holder is asked of lsof (Windows asks tasklist: "
                  "port_holder_itest, with the system named Windows)";
#endif
  images(10, 10);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  // With no port_holder given, the flasher runs lsof through the process runner on the port path.
  options.port_holder = nullptr;
  // Fake lsof field output: p is the process id, c its command name, f a descriptor, n the file
  // name. The c field is what is reported as the holder.
  processes.answer("lsof", {0, false, "p4242\ncminicom\nf3\nn" + bridge.path() + "\n", ""});
  flash(bridge.path());
  ASSERT_EQ(processes.calls().size(), 1u);
  EXPECT_THAT(processes.calls()[0].argv, ElementsAre("lsof", "-FcRn", bridge.path()));
  EXPECT_THAT(log.lines(), ElementsAre("[NRFFLASH] Port " + bridge.path() +
                                           " is held by 'minicom' — aborting STEP-4",
                                       "[ERROR] NRFFLASH port busy"));
  EXPECT_EQ(bridge.received(), "");
}

TEST_F(NrfFlashTest, PortThatCannotBeOpenedFailsTheTransfer) {
  images(10, 10);
  test::TempDir empty;
  // A path inside an empty temp directory does not exist, so opening fails after the start line
  // and before any handshake.
  flash((empty / "ttyACM0").string());
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO] Starting Bluetooth Update..", "[ERROR] NRFFLASH Failed"));
}

TEST_F(NrfFlashTest, DeviceVanishingMidTransferFailsAndFreesThePort) {
  images(2000, 0);
  options = quick(100ms);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  // The line hangs up when frame index 1, the chunk at 0x200, arrives. The step ends with the
  // generic failure and never claims a proper close.
  bridge.hang_up_at_frame(1);
  flash(bridge.path());
  auto lines = log.lines();
  EXPECT_EQ(lines.back(), "[ERROR] NRFFLASH Failed");
  EXPECT_THAT(lines, Not(Contains("[NRFFLASH] Port closed properly.")));
}

TEST_F(NrfFlashTest, PortThatFailsToCloseIsReported) {
  images(10, 0);
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  SerialLayer layer;
  // Every port the flasher opens is wrapped so that its close throws after closing.
  layer.open = [](const std::string& p, const SerialSettings& s) -> std::unique_ptr<SerialPort> {
    return std::make_unique<FailingClosePort>(open_serial_port(p, s));
  };
  serial = layer;
  flash(bridge.path());
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  // The close error is logged with its text and then reported as its own [ERROR], and the step
  // ends as failed instead of completed.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("[NRFFLASH] Failed to close port: [Errno 5] Input/output error",
                          "[ERROR] NRFFLASH Failed to close port", "[ERROR] NRFFLASH Failed"));
  EXPECT_THAT(lines, Not(Contains("[NRFFLASH] Flash process completed.")));
}

TEST_F(NrfFlashTest, UnreadableImagesAreThrownBeforeAnythingIsLogged) {
  // 256 does not fit in a byte, so soft.json is rejected. The second call names a missing firm
  // file.
  test::write_file(dir / "soft.json", "[1, 2, 256]");
  test::write_file(dir / "firm.json", "[1, 2]");
  DapBridge bridge([](const DapBridge::Frame&, std::size_t) { return ACK; });
  EXPECT_THROW(flash(bridge.path()), std::runtime_error);
  EXPECT_THROW(flash_nrf({serial, processes}, bridge.path(), dir / "missing.json",
                         dir / "soft.json", log.log(), options),
               std::runtime_error);
  // Images are read before the first log line and before the port is touched.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(bridge.received(), "");
}

}  // namespace
}  // namespace orvane
