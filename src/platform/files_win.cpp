/*
 * Gives the same three operations on Windows through CreateFileW. open_append_handle opens a
 * shareable, append-only handle, and crt_fd turns it into a C runtime descriptor. The two public
 * opens then build a FILE* on that descriptor or copy it onto descriptors 1 and 2.
 * create_unique_file draws names itself and lets CREATE_NEW refuse existing ones. Windows error
 * codes go through fail, which maps them to an errno and adds the system's message.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

[[noreturn]] void fail(DWORD err, const std::string& what) {
  throw std::system_error(win::errno_of(err), std::generic_category(),
                          what + ": " + win::error_text(err));
}

// An appending handle that child processes do not inherit, and that others may read, rename and
// delete while it is open (log rotation, a user's editor).
HANDLE open_append_handle(const std::filesystem::path& file) {
  // No security attributes are passed, so the handle is not inheritable. OPEN_ALWAYS creates a
  // missing file, and FILE_APPEND_DATA without write access sends every write to the end.
  HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "cannot open " + file.string());
  return h;
}

int crt_fd(HANDLE h, const std::filesystem::path& file) {
  // Once wrapped, the descriptor owns the handle: later failures close it with _close. Only a
  // failed wrap closes the handle itself.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    throw std::system_error(EMFILE, std::generic_category(), "cannot open " + file.string());
  }
  return fd;
}

}  // namespace

std::FILE* open_append_file(const std::filesystem::path& file) {
  const int fd = crt_fd(open_append_handle(file), file);
  std::FILE* f = ::_fdopen(fd, "ab");
  if (f == nullptr) {
    const int err = errno;
    ::_close(fd);
    throw std::system_error(err, std::generic_category(), "cannot open " + file.string());
  }
  return f;
}

void redirect_standard_streams(const std::filesystem::path& file) {
  const int fd = crt_fd(open_append_handle(file), file);
  std::fflush(stdout);
  std::fflush(stderr);
  // _dup2 onto 1 and 2 also makes the new file the process's standard handles, which the
  // child processes are given.
  if (::_dup2(fd, 1) != 0 || ::_dup2(fd, 2) != 0) {
    const int err = errno;
    ::_close(fd);
    throw std::system_error(err, std::generic_category(), "_dup2");
  }
  ::_close(fd);
}

std::filesystem::path create_unique_file(const std::filesystem::path& dir, const std::string& stem,
                                         const std::string& suffix) {
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  // sizeof ALNUM counts the terminating zero, so the highest index is 63 - 2 = 61, the last digit.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALNUM - 2);
  DWORD err = ERROR_FILE_EXISTS;
  // Only a name collision retries, up to 100 times. Any other error ends the loop and is reported
  // at once.
  for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
    std::string random(6, 'x');
    for (auto& c : random) c = ALNUM[pick(rng)];
    const std::filesystem::path name = dir / (stem + random + suffix);
    HANDLE h = ::CreateFileW(name.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return name;
    }
    err = ::GetLastError();
  }
  fail(err, "cannot create a file in " + dir.string());
}

}  // namespace orvane
