// Several devices on one bus: each port goes to the one device whose place it shows, or to none.
#include "device/usb_place.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using O = std::optional<std::string>;

// The fifth field, the description, is always left empty here, so these cases turn only on ids,
// serial and location.
PortInfo port(std::string path, std::string vid, std::string pid, O serial, O location) {
  return {std::move(path), vid, pid, serial, std::nullopt, location};
}
// An application-mode port with the same ids in every case, so only serial and location vary
// between rows.
PortInfo app(std::string path, O serial, O location) {
  return port(std::move(path), "a380", "f085", serial, location);
}
// A bootloader-mode port: its ids differ from app's, which lets a case check that a device keeps
// its place across a mode change.
PortInfo boot(std::string path, O serial, O location) {
  return port(std::move(path), "239a", "000b", serial, location);
}

// Flattens ports to their paths in listing order, so EXPECT_EQ checks both membership and order.
std::vector<std::string> paths(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.path);
  return out;
}
// The same for untold ports, whose PortInfo sits inside `port`.
std::vector<std::string> paths(const std::vector<UntoldPort>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.port.path);
  return out;
}

// The rows cover the combinations: with both locations known, a matching location with agreeing or
// missing serials is `same`, and a mismatch on just one of the two is `conflict`; without a port
// location the serial alone decides; a missing side leaves `unknown`.
TEST(UsbPlace, LocationDecidesAndSerialMustAgree) {
  const struct {
    UsbPlace device;
    O serial, location;
    PlaceMatch want;
  } cases[] = {
      {{"1-1.2", "S1"}, "S1", "1-1.2", PlaceMatch::same},
      {{"1-1.2", "S1"}, {}, "1-1.2", PlaceMatch::same},  // a bootloader without a serial string
      {{"1-1.2", {}}, "S9", "1-1.2", PlaceMatch::same},
      {{"1-1.2", "S1"}, "S2", "1-1.2", PlaceMatch::conflict},  // another device on its hub port
      {{"1-1.2", "S1"}, "S1", "1-1.3", PlaceMatch::conflict},  // moved, or two chips alike
      {{"1-1.2", "S1"}, "S2", "1-1.3", PlaceMatch::other},
      {{"1-1.2", {}}, {}, "1-1.3", PlaceMatch::other},
      {{{}, "S1"}, "S1", {}, PlaceMatch::same},  // no locations: the serial alone
      {{{}, "S1"}, "S2", {}, PlaceMatch::other},
      {{"1-1.2", {}}, "S1", {}, PlaceMatch::unknown},
      {{{}, "S1"}, {}, {}, PlaceMatch::unknown},
      {{{}, {}}, {}, {}, PlaceMatch::unknown},
  };
  // Each row is tried against an application port at one fixed path; a missing serial or location
  // shows as "-" in the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(match_place(c.device, app("/dev/x", c.serial, c.location)), c.want)
        << place_text(c.device) << " against " << c.serial.value_or("-") << " at "
        << c.location.value_or("-");
  }
}

// Each case gives the followed devices, the listing, the ports expected per device (in the
// devices' order), and the fresh and untold paths.
TEST(UsbPlace, BusIsSplitBetweenTheDevicesFollowed) {
  const UsbPlace a{"1-1.1", "SA"}, b{"1-1.2", "SB"};
  const struct {
    const char* name;
    std::vector<UsbPlace> devices;
    std::vector<PortInfo> listing;
    std::vector<std::vector<std::string>> owned;
    std::vector<std::string> fresh, untold;
  } cases[] = {
      {"two devices in the same mode, whatever the listing's order",
       {a, b},
       {boot("/dev/b2", {}, "1-1.2"), boot("/dev/b1", {}, "1-1.1")},
       {{"/dev/b1"}, {"/dev/b2"}},
       {},
       {}},
      {"a device that changes mode keeps its place, not its path",
       {a, b},
       {app("/dev/app-b", "SB", "1-1.2"), port("/dev/pt-a", "239a", "800b", "SA", "1-1.1")},
       {{"/dev/pt-a"}, {"/dev/app-b"}},
       {},
       {}},
      {"a new device at a place of its own is fresh; ports not ours are left out",
       {a},
       {port("/dev/ttyS0", "", "", {}, {}), app("/dev/a", "SA", "1-1.1"),
        app("/dev/c", "SC", "1-1.3")},
       {{"/dev/a"}},
       {"/dev/c"},
       {}},
      {"another chip on a followed device's hub port is nobody's",
       {a},
       {boot("/dev/x", "SX", "1-1.1")},
       {{}},
       {},
       {"/dev/x"}},
      {"without locations, a port without a serial could be anyone's",
       {{{}, "SA"}},
       {boot("/dev/x", {}, {}), app("/dev/a", "SA", {})},
       {{"/dev/a"}},
       {},
       {"/dev/x"}},
      {"new devices that cannot be told apart are both left alone",
       {},
       {app("/dev/1", "SAME", {}), app("/dev/2", "SAME", {}), app("/dev/3", {}, {}),
        app("/dev/4", "S4", {})},
       {},
       {"/dev/4"},
       {"/dev/3", "/dev/1", "/dev/2"}},
  };
  for (const auto& c : cases) {
    const BusSplit split = split_bus(c.listing, c.devices);
    // Asserted first so the index loop below never reads past `owned`; owned holds one entry per
    // followed device, even an empty one.
    ASSERT_EQ(split.owned.size(), c.owned.size()) << c.name;
    for (std::size_t i = 0; i < c.owned.size(); ++i)
      EXPECT_EQ(paths(split.owned[i]), c.owned[i]) << c.name << ", device " << i;
    EXPECT_EQ(paths(split.fresh), c.fresh) << c.name;
    // An exact ordered comparison: in the last case /dev/3 is expected ahead of /dev/1 and /dev/2,
    // unlike the listing.
    EXPECT_EQ(paths(split.untold), c.untold) << c.name;
    // Every port left untold must carry a non-empty reason.
    for (const auto& u : split.untold) EXPECT_FALSE(u.reason.empty()) << c.name;
  }
}

}  // namespace
}  // namespace orvane
