/*
 * Opens files on POSIX with descriptor flags that stdio cannot set. open_append_fd makes an
 * append-only, create-if-missing, close-on-exec descriptor. open_append_file wraps it in a FILE*,
 * and redirect_standard_streams copies it onto descriptors 1 and 2. create_unique_file leaves the
 * random name to mkstemps and keeps only the path.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace orvane {
namespace {

int open_append_fd(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  }
  return fd;
}

}  // namespace

std::FILE* open_append_file(const std::filesystem::path& file) {
  const int fd = open_append_fd(file);
  // If fdopen fails the descriptor is still ours, so it is closed before throwing.
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot open " + file.string());
  }
  return f;
}

void redirect_standard_streams(const std::filesystem::path& file) {
  const int fd = open_append_fd(file);
  // Flushed before dup2, so output buffered for the old destination does not land in the new file.
  std::fflush(stdout);
  std::fflush(stderr);
  // dup2 clears close-on-exec on 1 and 2, so child processes write here too.
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "dup2");
  }
  ::close(fd);
}

std::filesystem::path create_unique_file(const std::filesystem::path& dir, const std::string& stem,
                                         const std::string& suffix) {
  std::string name = (dir / (stem + "XXXXXX" + suffix)).string();
  // mkstemps replaces the six X's found suffix.size() characters before the end and creates the
  // file exclusively.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a file in " + dir.string());
  }
  ::close(fd);
  return name;
}

}  // namespace orvane
