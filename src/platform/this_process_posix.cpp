/*
 * Answers the process queries on Linux and macOS with direct C library calls. The reentrant forms,
 * getpwuid_r and localtime_r, fill storage the caller owns, so threads calling at once share no
 * static result.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/this_process.h"

namespace orvane {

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

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

// The effective id decides, so a set-user-id root program counts as the superuser too.
bool running_as_superuser() {
  return ::geteuid() == 0;
}

void set_environment(const std::string& name, const std::string& value, bool overwrite) {
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

}  // namespace orvane
