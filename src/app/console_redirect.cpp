#include "app/console_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "common/env.h"

namespace orvane {

bool redirect_console_to_app_log(const std::filesystem::path& user_data_dir) {
  int fd = -1;
  try {
    std::filesystem::path dir = user_data_dir / "logs";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "app.log";
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // dup2 clears close-on-exec on 1 and 2, so child processes write here too.
    if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
      throw std::system_error(errno, std::generic_category(), "dup2");
    }
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    std::string user = env_or("USER", "?");
    std::fputs(("\n──── app launched at " + user + " ────\n").c_str(), stdout);
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    std::string note = std::string("(log redirect failed: ") + e.what() + " )\n";
    std::fputs(note.c_str(), stdout);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace orvane
