#include <pwd.h>
#include <unistd.h>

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

}  // namespace orvane
