// The udev rule that the package installs: well formed, and granting access to every USB
// identity under which the watcher or the update engine looks for the device.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "protocol/usb_ids.h"
#include "support/firmware_fixture.h"
#include "update/ports.h"

namespace orvane {
namespace {

struct RuleLine {
  std::optional<std::string> vid;
  std::string pid;
  std::string text;
};

// Every rule line as key-operator-value pairs; a line that is not of that form fails the test.
std::vector<RuleLine> read_rules(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  const std::regex pair(
      R"re(^\s*([A-Z_]+)(\{[A-Za-z_]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::vector<RuleLine> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    RuleLine r{std::nullopt, "", line};
    std::string rest = line;
    std::smatch m;
    while (!rest.empty() && std::regex_search(rest, m, pair)) {
      if (m[1] == "ATTRS" && m[2] == "{idVendor}") r.vid = m[4];
      if (m[1] == "ATTRS" && m[2] == "{idProduct}") r.pid = m[4];
      rest = m.suffix();
    }
    EXPECT_TRUE(rest.empty()) << "not a rule: " << line;
    out.push_back(r);
  }
  return out;
}

TEST(UdevRule, GrantsAccessToEveryIdentityOfTheDevice) {
  const auto rules = read_rules(test::source_root() / "packaging" / "70-orvane-updater.rules");
  std::vector<UsbId> wanted;
  for (const auto& identity : USB_IDENTITIES) wanted.push_back(identity.id);
  for (const auto* list : {&BOOT_TARGETS, &APP_TARGETS, &passthru_targets(Os::Linux)})
    wanted.insert(wanted.end(), list->begin(), list->end());
  for (const auto& id : wanted) {
    const std::string name = id.vid.value_or("any") + ":" + id.pid;
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const RuleLine& r) {
      return r.pid == id.pid && r.vid == id.vid;
    });
    ASSERT_NE(it, rules.end()) << "no rule for " << name;
    EXPECT_NE(it->text.find(R"(TAG+="uaccess")"), std::string::npos) << name;
    EXPECT_NE(it->text.find(R"(ENV{ID_MM_DEVICE_IGNORE}="1")"), std::string::npos) << name;
  }
  // Only serial ports are touched: the rule file leaves every other subsystem first.
  EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [](const RuleLine& r) {
    return r.text.find(R"(SUBSYSTEM!="tty", GOTO=)") != std::string::npos;
  }));
}

}  // namespace
}  // namespace orvane
