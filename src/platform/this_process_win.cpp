/*
 * Answers the process queries on Windows through Win32 and the C runtime, with UTF-8 strings
 * converted to and from UTF-16 by the win helpers. Thread naming is looked up at run time, so the
 * program still starts on systems without it.
 */
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <cstdlib>
#include <ctime>

#include "platform/this_process.h"
#include "platform/win32_util_win.h"

namespace orvane {

std::optional<std::filesystem::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  // GetModuleFileNameW cuts a path that does not fit and returns the buffer size. The buffer
  // therefore doubles (260, 520, ...) until the result is shorter than it, giving up past 32768
  // characters.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

long current_process_id() {
  return static_cast<long>(::GetCurrentProcessId());
}

std::optional<std::string> user_home_from_database() {
  PWSTR path = nullptr;
  std::optional<std::string> home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr &&
      *path != L'\0') {
    home = win::narrow(path);
  }
  ::CoTaskMemFree(path);
  return home;
}

void set_current_thread_name(const std::string& name) {
  // Windows 10 version 1607 and later; older systems keep threads unnamed.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, on the first call; initialization of a static local is thread-safe.
  static const auto fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
                                   ::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  if (fn != nullptr) fn(::GetCurrentThread(), win::widen(name).c_str());
}

bool running_as_superuser() {
  return false;
}

void set_environment(const std::string& name, const std::string& value, bool overwrite) {
  // Through the C runtime, whose copy std::getenv and Qt read; it passes the change on to the
  // process's own environment.
  const std::wstring wide_name = win::widen(name);
  if (!overwrite && ::_wgetenv(wide_name.c_str()) != nullptr) return;
  ::_wputenv_s(wide_name.c_str(), win::widen(value).c_str());
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

}  // namespace orvane
