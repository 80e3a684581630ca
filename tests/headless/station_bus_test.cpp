// Sessions sharing one bus: each sees its own device's ports through every mode change, and
// nothing of the others.
#include "headless/station_bus.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

PortInfo port(std::string path, std::string pid, std::optional<std::string> location) {
  return {std::move(path), pid == "f085" ? "a380" : "239a", pid, std::nullopt, std::nullopt,
          location};
}

std::vector<std::string> paths(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.path);
  return out;
}

TEST(StationBus, EachViewFollowsItsOwnDeviceThroughModeChanges) {
  std::vector<PortInfo> bus = {port("/dev/ttyACM0", "f085", "1-1.1"),
                               port("/dev/ttyACM1", "f085", "1-1.2")};
  StationBus station([&] { return bus; });

  const BusSplit first = station.scan();
  ASSERT_EQ(paths(first.fresh), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
  const auto a = station.follow(first.fresh[0]);
  const auto b = station.follow(first.fresh[1]);
  const auto view_a = station.view(a);
  EXPECT_EQ(paths(view_a()), std::vector<std::string>{"/dev/ttyACM0"});

  // Both in their bootloaders under new paths, B's listed first: still each its own.
  bus = {port("/dev/ttyACM3", "000b", "1-1.2"), port("/dev/ttyACM2", "000b", "1-1.1")};
  EXPECT_EQ(paths(view_a()), std::vector<std::string>{"/dev/ttyACM2"});
  EXPECT_EQ(paths(station.ports_of(b)), std::vector<std::string>{"/dev/ttyACM3"});
  EXPECT_TRUE(station.scan().fresh.empty());

  // A port that cannot be placed shows in no view and is reported.
  bus.push_back(port("/dev/ttyACM4", "000b", std::nullopt));
  EXPECT_EQ(paths(view_a()), std::vector<std::string>{"/dev/ttyACM2"});
  const BusSplit with_stranger = station.scan();
  ASSERT_EQ(with_stranger.untold.size(), 1u);
  EXPECT_EQ(with_stranger.untold[0].port.path, "/dev/ttyACM4");

  // A's session ended: its place is a new device's, and its view shows nothing any more.
  station.forget(a);
  EXPECT_TRUE(view_a().empty());
  EXPECT_EQ(paths(station.scan().fresh), std::vector<std::string>{"/dev/ttyACM2"});
}

}  // namespace
}  // namespace orvane
