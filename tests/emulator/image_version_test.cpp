// The one rule by which every emulated chip reports the version of the image in its flash.
#include "emulator/image_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/firmware_fixture.h"

namespace orvane::emu {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> sample(const std::string& name) {
  std::ifstream in(test::source_root() / "firmwares" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImageVersion, IsTheFirstVersionWordOfTheMarker) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view image;
    std::optional<std::string> version;
  } cases[] = {
      {"\x20\x00ORVANE SYNTHETIC SAMD APPLICATION 1.5.41 - not a real firmware\0\xA5"sv, "1.5.41"},
      {"\xE9ORVANE SYNTHETIC WIFI IMAGE 2.0.0 - 3.1.4\0"sv, "2.0.0"},
      {"ORVANE SYNTHETIC BLUETOOTH FIRM 2.0"sv, "2.0"},  // the image's end ends the marker
      {"ORVANE SYNTHETIC WIFI IMAGE - not a real firmware\0 2.0.0"sv, std::nullopt},
      {"ORVANE SYNTHETIC WIFI IMAGE\x01 2.0.0"sv, std::nullopt},
      {"ORVANE SYNTHETIC WIFI 2.0.0rc 2 .1 1..2 1. 2.0.1"sv, "2.0.1"},
      {"VERSION 2.0.0, no marker"sv, std::nullopt},
      {"\xFF\xFF\xFF\xFF"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_version(bytes(c.image)), c.version) << c.image;
  }
}

// The sample set and the emulator's start images carry their versions under the same rule.
TEST(ImageVersion, SampleSetAndStartImagesCarryTheirVersions) {
  EXPECT_EQ(image_version(sample("VKT-N_firmware_1.5.41.bin")), "1.5.41");
  EXPECT_EQ(image_version(sample("NINA_W102-2.0.0.rc.bin")), "2.0.0");
  for (const char* name : {"dataflashsoft.json", "dataflashfirm.json"}) {
    const auto raw = sample(name);
    const auto image =
        nlohmann::json::parse(raw.begin(), raw.end()).get<std::vector<std::uint8_t>>();
    EXPECT_EQ(image_version(image), "2.0.5") << name;
  }
  EXPECT_EQ(image_version(start_marker("WIFI IMAGE", "1.9.0")), "1.9.0");
}

}  // namespace
}  // namespace orvane::emu
