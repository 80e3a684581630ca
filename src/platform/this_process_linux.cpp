#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "platform/this_process.h"

namespace orvane {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

void set_current_thread_name(const std::string& name) {
  // Linux refuses a name of more than 15 bytes instead of cutting it.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace orvane
