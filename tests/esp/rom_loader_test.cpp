// The ROM-loader client against the emulator's loader model in process: the SYNC handshake and
// its retries, status bytes as errors, block retries, time limits, and a caller's stop.
#include "esp/rom_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "esp/flasher.h"
#include "esp/rom_peer.h"

namespace orvane::esp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Short waits: the model answers at once, so only silence runs into them.
Limits quick() {
  Limits l;
  l.command = 100ms;
  l.sync = 20ms;
  l.sync_drain = 20ms;
  l.attempt_pause = 1ms;
  l.connect_attempts = 3;
  l.syncs_per_attempt = 2;
  return l;
}

bool is_sync(std::string_view frame) {
  return frame.size() > 2 && frame[2] == SYNC;
}

// A SYNC whose answers do not come, or come damaged, is sent again.
TEST(RomLoader, ConnectRetriesUntilTheLoaderAnswers) {
  struct Case {
    const char* name;
    bool damaged;  // the first answers come with an invalid SLIP escape, else not at all
    int syncs;     // failing SYNCs before the one answered
    const char* dots;
  };
  for (const Case c : {Case{"unanswered", false, 3, "."}, Case{"damaged", true, 1, ""}}) {
    SCOPED_TRACE(c.name);
    test::RomPeerPort port;
    int syncs = 0;
    port.hear = [&](std::string_view f) { return !is_sync(f) || ++syncs > c.syncs || c.damaged; };
    port.tell = [&](std::string_view f) {
      if (syncs > c.syncs) return std::string(f);
      return std::string(f.substr(0, 2)) + "\xDB\x01" + std::string(f.substr(2));
    };
    std::vector<std::string> notices;
    RomLoader loader(port, quick(), nullptr, [&](const std::string& n) { notices.push_back(n); });
    std::string dots;
    loader.connect([&](std::string_view d) { dots += d; });
    EXPECT_EQ(syncs, c.syncs + 1);
    EXPECT_EQ(dots, c.dots);
    if (c.damaged) {
      // All eight answers of the first SYNC.
      EXPECT_EQ(notices.size(), 8u);
      EXPECT_THAT(notices[0], HasSubstr("invalid SLIP escape"));
    }
    // The seven extra SYNC answers do not stand in for the next command's reply.
    EXPECT_EQ(loader.read_reg(CHIP_MAGIC_REG), ESP32_MAGIC);
  }
}

TEST(RomLoader, ConnectGivesUpAndSaysWhatItSaw) {
  test::RomPeerPort silent;
  silent.hear = [](std::string_view) { return false; };
  RomLoader loader(silent, quick());
  try {
    loader.connect();
    FAIL() << "connected to a silent line";
  } catch (const EspError& e) {
    EXPECT_EQ(e.kind(), EspError::Kind::connect);
    EXPECT_STREQ(e.what(), "Failed to connect to ESP32: No serial data received.");
  }
  test::RomPeerPort noisy;
  noisy.hear = [&](std::string_view) {
    noisy.inject("ets Jun  8 2016 00:22:57\r\n");
    return false;
  };
  RomLoader loader2(noisy, quick());
  try {
    loader2.connect();
    FAIL() << "connected to noise";
  } catch (const EspError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no valid answer to SYNC"));
  }
}

TEST(RomLoader, FailedStatusBytesBecomeErrorsThatNameTheCommandAndTheCode) {
  test::RomPeerPort port;
  RomLoader loader(port, quick());
  loader.connect();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      // Before SPI_ATTACH the loader refuses to write.
      {[&] { loader.flash_defl_begin(0x1000, 1, FLASH_WRITE_SIZE, 0); },
       "Failed to enter the compressed flash download mode (result was 01060000: Failed to act "
       "on received message)"},
      {[&] { loader.spi_set_params(0); },
       "Failed to set the SPI flash parameters (result was 01060000: Failed to act on received "
       "message)"},
      {[&] { loader.flash_block(std::string(FLASH_WRITE_SIZE, 'x'), 0); },
       "Failed to write to flash after seq 0 (result was 01060000: Failed to act on received "
       "message)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const EspError& e) {
      EXPECT_EQ(e.kind(), EspError::Kind::command);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(rom_error_text(0x0B), "Deflate error");
  EXPECT_EQ(rom_error_text(0x42), "Unknown error");
}

TEST(RomLoader, ANakdBlockIsRetriedAndFailsOnlyAfterItsLastAttempt) {
  struct Case {
    std::optional<int> naks;
    bool written;
  };
  for (const Case c : {Case{2, true}, Case{std::nullopt, false}}) {
    emu::EspFaults f;
    f.nak_block = 1;
    f.nak_times = c.naks;
    test::RomPeerPort port(f);
    std::vector<std::string> notices;
    RomLoader loader(port, quick(), nullptr, [&](const std::string& n) { notices.push_back(n); });
    loader.connect();
    loader.spi_attach();
    loader.flash_begin(3 * FLASH_WRITE_SIZE, 3, FLASH_WRITE_SIZE, 0);
    std::string error;
    try {
      for (std::uint32_t seq = 0; seq < 3; ++seq) {
        loader.flash_block(std::string(FLASH_WRITE_SIZE, static_cast<char>('a' + seq)), seq);
      }
    } catch (const EspError& e) {
      error = e.what();
    }
    if (c.written) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(notices.size(), 2u);
      EXPECT_EQ(port.rom().flash()[FLASH_WRITE_SIZE], 'b');
    } else {
      EXPECT_EQ(error,
                "Failed to write to flash after seq 1 (result was 01070000: Invalid CRC in "
                "message)");
      ASSERT_EQ(notices.size(), 2u);  // two retries, then the error
      EXPECT_THAT(notices[0], HasSubstr("retrying the block"));
    }
  }
}

// The loader answers in order but a reply carries no block number: a block whose reply did not
// come in time is sent again only once the loader has shown that it never took it.
TEST(RomLoader, ABlockIsSentAgainOnlyWhenTheLoaderNeverTookIt) {
  enum class Fault { late_reply, late_refusal, lost_request, silent };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::uint32_t>
        heard;  // the sequence numbers of the blocks, as the loader heard them
    std::string notice;
    std::string error;
  };
  const Case cases[] = {
      {"late reply",
       Fault::late_reply,
       {0, 1, 2},
       "The reply to write to flash after seq 1 came late",
       ""},
      {"late refusal", Fault::late_refusal, {0, 1, 1, 2}, "result was 01070000", ""},
      {"lost request", Fault::lost_request, {0, 1, 1, 2}, "no reply within 0.1 s); retrying", ""},
      {"silent",
       Fault::silent,
       {0, 1},
       "",
       "Timed out waiting to write to flash after seq 1 (no reply within 0.1 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::EspFaults f;
    if (c.fault == Fault::late_refusal) {
      f.nak_block = 1;
      f.nak_times = 1;
    }
    if (c.fault == Fault::silent) f.silent_at_block = 1;
    test::RomPeerPort port(f);
    std::vector<std::uint32_t> heard;
    std::string held;
    port.hear = [&](std::string_view frame) {
      // The held reply goes out late, just before the answer to what the host sent next.
      if (!held.empty()) port.inject(std::exchange(held, ""));
      SlipDecoder d;
      d.feed(frame);
      const auto p = d.next();
      if (!p || static_cast<std::uint8_t>(p->packet[1]) != FLASH_DATA) return true;
      heard.push_back(static_cast<std::uint8_t>(p->packet[12]));
      return !(c.fault == Fault::lost_request && heard.size() == 2);
    };
    port.tell = [&](std::string_view reply) {
      const bool hold = (c.fault == Fault::late_reply || c.fault == Fault::late_refusal) &&
                        heard.size() == 2 && static_cast<std::uint8_t>(reply[2]) == FLASH_DATA;
      if (hold) held = reply;
      return hold ? std::string() : std::string(reply);
    };
    std::vector<std::string> notices;
    RomLoader loader(port, quick(), nullptr, [&](const std::string& n) { notices.push_back(n); });
    loader.connect();
    loader.spi_attach();
    loader.flash_begin(3 * FLASH_WRITE_SIZE, 3, FLASH_WRITE_SIZE, 0);
    std::string error;
    try {
      for (std::uint32_t seq = 0; seq < 3; ++seq) {
        loader.flash_block(std::string(FLASH_WRITE_SIZE, static_cast<char>('a' + seq)), seq);
      }
    } catch (const EspError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(heard, c.heard);
    if (!c.notice.empty()) {
      EXPECT_THAT(notices, Contains(HasSubstr(c.notice)));
    }
    if (c.error.empty()) {
      const auto& flash = port.rom().flash();
      const std::string written(flash.begin(), flash.begin() + 3 * FLASH_WRITE_SIZE);
      EXPECT_TRUE(written == std::string(FLASH_WRITE_SIZE, 'a') +
                                 std::string(FLASH_WRITE_SIZE, 'b') +
                                 std::string(FLASH_WRITE_SIZE, 'c'));
      // Every later command finds its own reply.
      EXPECT_EQ(loader.flash_md5(FLASH_WRITE_SIZE, FLASH_WRITE_SIZE),
                test::md5_hex(std::string(FLASH_WRITE_SIZE, 'b')));
    }
  }
}

TEST(RomLoader, ASilentLoaderEndsEachCommandAtItsLimit) {
  emu::EspFaults f;
  f.silent_at_block = 0;
  test::RomPeerPort port(f);
  Limits l = quick();
  l.write_block_attempts = 2;
  RomLoader loader(port, l);
  loader.connect();
  loader.spi_attach();
  loader.flash_begin(FLASH_WRITE_SIZE, 1, FLASH_WRITE_SIZE, 0);
  const auto start = Clock::now();
  try {
    loader.flash_block(std::string(FLASH_WRITE_SIZE, 'x'), 0);
    FAIL() << "a silent loader acknowledged";
  } catch (const EspError& e) {
    EXPECT_EQ(e.kind(), EspError::Kind::timeout);
    EXPECT_STREQ(e.what(),
                 "Timed out waiting to write to flash after seq 0 (no reply within 0.1 s)");
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2 * l.command);  // each attempt waited its whole limit
  EXPECT_LT(took, 5s);
}

TEST(RomLoader, AStopEndsAWaitAtOnce) {
  emu::EspFaults f;
  f.silent_at_block = 0;
  test::RomPeerPort port(f);
  Limits l;  // the full limits: only the stop can end the wait early
  std::atomic<bool> stop{false};
  RomLoader loader(port, l, &stop);
  loader.connect();
  loader.spi_attach();
  loader.flash_begin(FLASH_WRITE_SIZE, 1, FLASH_WRITE_SIZE, 0);
  std::thread stopper([&] {
    // The loader waits for the reply that will not come.
    port.idle_read.wait();
    stop = true;
    port.cancel_read();
  });
  const auto start = Clock::now();
  try {
    loader.flash_block(std::string(FLASH_WRITE_SIZE, 'x'), 0);
    ADD_FAILURE() << "no stop";
  } catch (const EspError& e) {
    EXPECT_EQ(e.kind(), EspError::Kind::stopped);
  }
  stopper.join();
  EXPECT_LT(Clock::now() - start, l.command);
}

TEST(RomLoader, LimitsScaleWithSizeBetweenTheFloorAndTheCap) {
  const Limits l;
  EXPECT_EQ(scaled_limit(l.erase_per_mb, 0, l), 3000ms);
  EXPECT_EQ(scaled_limit(l.erase_per_mb, 1048576, l), 31457ms);
  EXPECT_EQ(scaled_limit(l.md5_per_mb, 1048576, l), 8388ms);
  EXPECT_EQ(scaled_limit(l.erase_per_mb, 16u << 20, l), 240000ms);
}

TEST(RomLoader, NoiseOnTheLineIsReportedAndSkipped) {
  test::RomPeerPort port;
  std::vector<std::string> notices;
  RomLoader loader(port, quick(), nullptr, [&](const std::string& n) { notices.push_back(n); });
  loader.connect();
  port.inject("ets Jun  8 2016\r\n");
  EXPECT_EQ(loader.read_reg(CHIP_MAGIC_REG), ESP32_MAGIC);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Ignored 17 bytes outside a packet: \"ets Jun  8 2016  \"");
}

TEST(ChipDescription, FusesOfKnownChips) {
  ChipRegisters d0wd_v3;  // the emulator's chip, read from a real module
  d0wd_v3.efuse[1] = 0x12345600;
  d0wd_v3.efuse[2] = 0x0000240A;
  d0wd_v3.efuse[3] = 0x0000A200;
  d0wd_v3.efuse[4] = 0x00000100;
  d0wd_v3.efuse[5] = 0xF0100000;
  d0wd_v3.efuse[6] = 0x00000344;
  d0wd_v3.apb_ctl_date = 0x96042000;
  d0wd_v3.uart_clk_div = 347;
  EXPECT_EQ(describe_esp32(d0wd_v3),
            (std::vector<std::string>{
                "Chip is ESP32-D0WD-V3 (revision v3.0)",
                "Features: WiFi, BT, Dual Core, 240MHz, VRef calibration in efuse, Coding "
                "Scheme None",
                "Crystal is 40MHz", "MAC: 24:0a:12:34:56:00"}));
  ChipRegisters pico = {};  // package 5, single core, no BT, revision 1, 26 MHz crystal
  pico.efuse[3] = (5u << 9) | 1u | 2u | (1u << 15);
  pico.efuse[6] = 1;
  pico.uart_clk_div = 226;
  EXPECT_EQ(
      describe_esp32(pico),
      (std::vector<std::string>{"Chip is ESP32-PICO-D4 (revision v1.0)",
                                "Features: WiFi, Single Core, Embedded Flash, Coding Scheme 3/4",
                                "Crystal is 26MHz", "MAC: 00:00:00:00:00:00"}));
}

}  // namespace
}  // namespace orvane::esp
