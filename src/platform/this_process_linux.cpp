#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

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

long current_process_id() {
  return static_cast<long>(::getpid());
}

std::optional<std::string> user_home_from_database() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

void set_current_thread_name(const std::string& name) {
  // Linux refuses a name of more than 15 bytes instead of cutting it.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

bool running_as_superuser() {
  return ::geteuid() == 0;
}

void set_environment(const std::string& name, const std::string& value, bool overwrite) {
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace orvane
