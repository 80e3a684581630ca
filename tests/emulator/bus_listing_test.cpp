// The emulated USB bus: what the emulator writes is what every port listing of the program
// returns while ORVANE_EMULATED_BUS names the file.
#include <gtest/gtest.h>

#include "emulator/bus_file.h"
#include "platform/life_lock.h"
#include "platform/serial_port.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(EmulatedBus, ListingComesFromTheFileWhileTheSwitchNamesIt) {
  TempDir dir;
  const auto bus = dir / "bus.json";
  const std::vector<PortInfo> ports = {
      {"/dev/pts/7", "a380", "f085", "VKTN-1234", "VKT-N"},
      {"/dev/pts/9", "239a", "000b", std::nullopt, std::nullopt},
      {"/dev/ttyS0", std::nullopt, std::nullopt},
  };
  emu::write_bus_file(bus, ports);

  ScopedEnv env(EMULATED_BUS_ENV, bus.string());
  const auto listed = SerialLayer{}.list();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].path, ports[i].path);
    EXPECT_EQ(listed[i].vid, ports[i].vid);
    EXPECT_EQ(listed[i].pid, ports[i].pid);
    EXPECT_EQ(listed[i].serial_number, ports[i].serial_number);
    EXPECT_EQ(listed[i].description, ports[i].description);
  }

  // A rewrite is seen by the next listing; no leftover temporary file beside it.
  emu::write_bus_file(bus, {});
  EXPECT_TRUE(SerialLayer{}.list().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // No file yet: nothing plugged in.
  std::filesystem::remove(bus);
  EXPECT_TRUE(list_serial_ports().empty());
}

// A bus file that names its writer's life lock lists its ports only while the writer lives: a
// killed emulator cannot clear its file, and its ports are gone with it.
TEST(EmulatedBus, PortsLastAsLongAsTheWritersLifeLock) {
  TempDir dir;
  const auto bus = dir / "bus.json";
  const std::vector<PortInfo> ports = {{"/dev/pts/7", "a380", "f085"}};
  {
    LifeLock lock(dir / "bus.json.1.lock");
    EXPECT_THROW(LifeLock(dir / "bus.json.1.lock"), std::system_error);  // one holder
    emu::write_bus_file(bus, ports, lock.file());
    EXPECT_EQ(read_emulated_bus(bus.string()).size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bus.json.1.lock"));
  EXPECT_TRUE(read_emulated_bus(bus.string()).empty());
  // A lock file left behind by a killed holder is not held either.
  test::write_file(dir / "bus.json.1.lock", "");
  EXPECT_TRUE(read_emulated_bus(bus.string()).empty());
}

// One bus file per emulator, named together: one bus with every device on it, each port with
// its own location; a file not written yet is a device not plugged in.
TEST(EmulatedBus, SeveralFilesAreReadTogetherAsOneBus) {
  TempDir dir;
  const PortInfo first{"/dev/pts/3", "a380", "f085", "SER-1", "VKT-N", "1-1.1"};
  const PortInfo second{"/dev/pts/4", "239a", "000b", std::nullopt, std::nullopt, "1-1.2"};
  emu::write_bus_file(dir / "a.json", {first});
  emu::write_bus_file(dir / "b.json", {second});
  const auto files = (dir / "a.json").string() + ":" + (dir / "none.json").string() +
                     "::" + (dir / "b.json").string();

  ScopedEnv env(EMULATED_BUS_ENV, files);
  const auto listed = SerialLayer{}.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, first.path);
  EXPECT_EQ(listed[0].serial_number, first.serial_number);
  EXPECT_EQ(listed[0].location, "1-1.1");
  EXPECT_EQ(listed[1].path, second.path);
  EXPECT_EQ(listed[1].location, "1-1.2");

  // Windows paths hold a ':' after the drive letter: there the files are separated by ';'.
  EXPECT_EQ(
      read_emulated_buses((dir / "a.json").string() + ";" + (dir / "b.json").string(), ';').size(),
      2u);

  // A broken file breaks the listing, naming that file.
  test::write_file(dir / "none.json", "not json");
  try {
    SerialLayer{}.list();
    ADD_FAILURE() << "a broken bus file was skipped";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("none.json"), std::string::npos) << e.what();
  }
}

TEST(EmulatedBus, BadContentIsAnErrorThatNamesTheFile) {
  TempDir dir;
  const auto bus = dir / "bus.json";
  for (const char* content : {
           "not json",
           R"({"devices": []})",
           R"({"ports": [{"vid": "a380", "pid": "f085"}]})",
           R"({"ports": [{"path": "/dev/pts/1", "vid": "A380", "pid": "f085"}]})",
           R"({"ports": [{"path": "/dev/pts/1", "vid": "a380", "pid": 61573}]})",
           R"({"life_lock": "../bus.lock", "ports": []})",
           R"({"life_lock": 7, "ports": []})",
           R"({"ports": [{"path": "/dev/pts/1", "location": ""}]})",
       }) {
    test::write_file(bus, content);
    try {
      read_emulated_bus(bus.string());
      ADD_FAILURE() << "accepted: " << content;
    } catch (const SerialError& e) {
      EXPECT_NE(std::string(e.what()).find(bus.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvane
