#pragma once
// Our built flasher and test images for the runs against the device emulator.
#include <filesystem>
#include <string>

#include "support/firmware_fixture.h"

namespace orvane::test {

// The build puts the flasher in <build>/bin/<arch>/; the tests run from <build>/tests.
inline std::filesystem::path flasher_exe() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" /
         "linux-x64" / "bossac";
}

// An image of `size` bytes that starts like a real application (stack pointer in SRAM, reset
// handler above 0x2000) and ends in a byte other than 0xFF, so the emulator's stored application
// shows its full length.
inline std::string flasher_image(std::size_t size, int seed = 1) {
  std::string img(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    img[i] = static_cast<char>((i * 31 + i / 509 + static_cast<std::size_t>(seed)) % 256);
  }
  const char head[8] = {0x00, static_cast<char>(0x80), 0x00, 0x20, 0x01, 0x21, 0x00, 0x00};
  img.replace(0, std::min<std::size_t>(size, 8), head, std::min<std::size_t>(size, 8));
  img.back() = 0x5A;
  return img;
}

}  // namespace orvane::test
