#pragma once
// The image check that the SAMD flashing steps apply before an erase, and that a downloaded set
// passes before it may replace a folder: a SAMD image starts with its initial stack pointer,
// which must lie in the chip's SRAM. Text or an error page read as an image never does.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace orvane {

// Accepted initial stack pointer: the chip's SRAM, both ends included.
inline constexpr std::uint32_t STACK_POINTER_MIN = 0x20000000;
inline constexpr std::uint32_t STACK_POINTER_MAX = 0x20040000;

// Whether the image starts with a plausible initial stack pointer, and a detail text.
std::pair<bool, std::string> firmware_looks_valid(const std::filesystem::path& path);

}  // namespace orvane
