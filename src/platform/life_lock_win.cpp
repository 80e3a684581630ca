// LockFileEx: the system drops a handle's locks when the handle closes, which the holder's end
// does, however it ends. A probe takes a shared lock for an instant and never disturbs the
// holder's exclusive one. Under Wine the locks are the Unix byte-range locks of the file, so a
// Linux holder (the device emulator) is seen too.
#include <windows.h>

#include <system_error>

#include "platform/life_lock.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

[[noreturn]] void fail(DWORD err, const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(win::errno_of(err), std::generic_category(),
                          what + " " + file.string() + ": " + win::error_text(err));
}

HANDLE open_shared(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  return ::CreateFileW(file.wstring().c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lock(HANDLE h, DWORD flags) {
  OVERLAPPED whole{};
  return ::LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

}  // namespace

LifeLock::LifeLock(std::filesystem::path file) : file_(std::move(file)) {
  HANDLE h = open_shared(file_, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "cannot create", file_);
  if (!lock(h, LOCKFILE_EXCLUSIVE_LOCK)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    fail(err, err == ERROR_LOCK_VIOLATION ? "another process holds" : "cannot lock", file_);
  }
  handle_ = h;
}

LifeLock::~LifeLock() {
  ::DeleteFileW(file_.wstring().c_str());
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool life_lock_held(const std::filesystem::path& file) {
  HANDLE h = open_shared(file, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    fail(err, "cannot open", file);
  }
  const bool got = lock(h, 0);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);  // also lets a shared lock taken here go
  if (got) return false;
  if (err == ERROR_LOCK_VIOLATION) return true;
  fail(err, "cannot test the lock of", file);
}

}  // namespace orvane
