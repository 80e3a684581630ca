#pragma once
// The emulated USB bus as a file: the emulator rewrites it at every change, the serial layer
// reads it in place of the machine's port listing (read_emulated_bus).
#include <filesystem>
#include <vector>

#include "platform/serial_port.h"

namespace orvane::emu {

// Replaces `file` with the listing of `ports` in one step (a temporary file beside it, then a
// rename), so a reader never sees half a file. `life_lock`, when given, names the writer's
// LifeLock (platform/life_lock.h), a file beside the bus file: while nobody holds it, readers
// take the bus as empty, since its ports went with the writer. Throws std::runtime_error on
// failure.
void write_bus_file(const std::filesystem::path& file, const std::vector<PortInfo>& ports,
                    const std::filesystem::path& life_lock = {});

}  // namespace orvane::emu
