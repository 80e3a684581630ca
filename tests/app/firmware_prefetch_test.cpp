#include "app/firmware_prefetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

using ::testing::ElementsAre;

// Records the commands that reach the picker, in order with the test's own marks.
struct Recorder : FirmwareCommands {
  std::string firmware_button_label() const override { return "Dev b1"; }
  bool firmware_ui_enabled() override { return true; }
  Json firmware_options(bool) override {
    mark("options");
    return Json::object();
  }
  bool select_firmware_version(const std::optional<std::string>&) override {
    mark("version");
    return true;
  }
  bool select_firmware_beta(const std::string&) override {
    mark("beta");
    return true;
  }
  std::string firmware_notice() override {
    mark("notice");
    return "";
  }
  bool select_firmware_debug_folder() override {
    mark("folder");
    return true;
  }

  void mark(const std::string& what) {
    std::lock_guard lk(m);
    seen.push_back(what);
  }
  std::mutex m;
  std::vector<std::string> seen;
};

TEST(FirmwarePrefetch, ThePagesFirmwareCommandsWaitForTheIndexesButTheHandshakeDoesNot) {
  Recorder picker;
  // The prefetch's thread may still be inside set() when the commands return: it keeps the gate.
  const auto prefetched = std::make_shared<Gate>();
  AfterPrefetch commands(picker, *prefetched);
  // The handshake's label and the picker's presence answer while the indexes are read.
  EXPECT_EQ(commands.firmware_button_label(), "Dev b1");
  EXPECT_TRUE(commands.firmware_ui_enabled());

  std::thread page([&] {
    commands.firmware_options(false);
    commands.select_firmware_version("1.5.41");
    commands.select_firmware_beta("b1");
    commands.firmware_notice();
    commands.select_firmware_debug_folder();
  });
  // The prefetch ends: the mark goes before the gate opens, so every command comes after it.
  start_prefetch([&picker, prefetched] { picker.mark("prefetched"); }, *prefetched);
  page.join();
  EXPECT_THAT(picker.seen,
              ElementsAre("prefetched", "options", "version", "beta", "notice", "folder"));
}

}  // namespace
}  // namespace orvane
