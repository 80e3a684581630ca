#include <mach-o/dyld.h>
#include <pthread.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/this_process.h"

namespace orvane {

std::optional<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // fails, and says how much room the path needs
  std::vector<char> buf(size + 1, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // The path the program was started by may pass through links and "..": the bundle's folders
  // are found from the real file.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(buf.data(), ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

void set_current_thread_name(const std::string& name) {
  // macOS names only the calling thread, and keeps up to 63 bytes.
  ::pthread_setname_np(name.substr(0, 63).c_str());
}

}  // namespace orvane
