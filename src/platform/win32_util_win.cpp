/*
 * Win32 helpers for the Windows platform files: UTF-8 and UTF-16 conversion, error text and errno
 * mapping, and command-line quoting.
 */
#include "platform/win32_util_win.h"

#include <cerrno>

namespace orvane::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Two passes: the first call, without a buffer, returns the needed length, and the second fills
  // a string of that size. Explicit lengths mean no terminator is read or written.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string reason;
  if (n > 0 && buf != nullptr) {
    reason = narrow(std::wstring_view(buf, n));
    // Trailing line breaks, spaces and the system's final full stop are cut, so the reason fits
    // inside a longer message.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (reason.empty()) reason = "system error";
  return "[WinError " + std::to_string(err) + "] " + reason;
}

int errno_of(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
      return ENXIO;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

std::wstring quoted_argument(const std::wstring& arg) {
  // A non-empty argument with no blank or quote passes unchanged; an empty one becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes matter only before a quote. There they are doubled and one more escapes the
    // quote, so \" becomes \\\". Elsewhere they are copied as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace orvane::win
