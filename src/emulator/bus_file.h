#pragma once
// The emulated USB bus as a file: the emulator rewrites it at every change, the serial layer
// reads it in place of the machine's port listing (read_emulated_bus).
#include <filesystem>
#include <vector>

#include "platform/serial_port.h"

namespace orvane::emu {

// Replaces `file` with the listing of `ports` in one step (a temporary file beside it, then a
// rename), so a reader never sees half a file. Throws std::runtime_error on failure.
void write_bus_file(const std::filesystem::path& file, const std::vector<PortInfo>& ports);

}  // namespace orvane::emu
