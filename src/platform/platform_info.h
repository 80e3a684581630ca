#pragma once
// What the running machine is. Code above the platform layer asks here instead of testing the
// operating system itself, so per-system rules can be exercised on any host.
#include <string>

namespace orvane {

enum class Os { Linux, Windows, Mac };

struct HostInfo {
  Os os = Os::Linux;
  std::string machine;  // machine type as the system names it ("x86_64", "arm64", ...)
};

// The machine this process runs on.
const HostInfo& host_info();

// One line naming the operating system and its version (session log header).
std::string os_description();

// The system's name, its release and the machine type, separated by single blanks
// ("Linux 6.1.0-18-amd64 x86_64"), for diagnostic lines.
std::string host_description();

}  // namespace orvane
