#pragma once
// Small helpers shared by the Windows platform files: text conversion between the program's
// UTF-8 and the system's UTF-16, system error texts, command-line quoting, and an owned handle.
// Internal to them (and to the Windows test support).
#include <windows.h>

#include <string>
#include <string_view>

namespace orvane::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "[WinError N] <system reason>", the form in which system errors reach messages.
std::string error_text(DWORD err);
// The errno value closest to a system error (EACCES, ENOENT, EBUSY, ENXIO, EIO...), for the
// codes the platform's errors carry.
int errno_of(DWORD err);
// One argument of a command line, quoted so that CommandLineToArgvW and the C runtime split it
// back unchanged.
std::wstring quoted_argument(const std::wstring& arg);

// An owned kernel handle, closed once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace orvane::win
