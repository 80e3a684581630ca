// The window's Windows calls, looked up at run time: each exists only from some version of
// Windows on (DPI contexts from 10 version 1703, the corner attribute from 11), and a missing
// one must only skip its effect.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/native_window.h"

namespace orvane {
namespace {

template <class Fn>
Fn entry(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  void* fn = module == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(module, name));
  if (fn == nullptr) throw std::runtime_error(std::string(name) + " is not available");
  return reinterpret_cast<Fn>(fn);
}

[[noreturn]] void unsupported(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available on this system");
}

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
HANDLE pmv2_context() {
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
}

constexpr DWORD CORNER_PREFERENCE = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr int ROUND = 2;                 // DWMWCP_ROUND

}  // namespace

const NativeWindowApi& native_window_api() {
  static const NativeWindowApi api = {
      []() -> bool {
        auto fn = entry<BOOL(WINAPI*)(HANDLE)>(L"user32.dll", "SetProcessDpiAwarenessContext");
        return fn(pmv2_context()) != FALSE;
      },
      []() -> bool {
        auto fn = entry<HRESULT(WINAPI*)(int)>(L"shcore.dll", "SetProcessDpiAwareness");
        return fn(2) == S_OK;  // PROCESS_PER_MONITOR_DPI_AWARE
      },
      []() -> bool {
        auto get = entry<HANDLE(WINAPI*)()>(L"user32.dll", "GetThreadDpiAwarenessContext");
        auto equal =
            entry<BOOL(WINAPI*)(HANDLE, HANDLE)>(L"user32.dll", "AreDpiAwarenessContextsEqual");
        return equal(get(), pmv2_context()) != FALSE;
      },
      [](NativeWindow window) {
        auto fn = entry<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)>(L"dwmapi.dll",
                                                                       "DwmSetWindowAttribute");
        const int round = ROUND;
        // Not checked: Windows 10 has no such attribute and the call changes nothing.
        fn(static_cast<HWND>(const_cast<void*>(window)), CORNER_PREFERENCE, &round, sizeof round);
      },
      [](NativeWindow) { unsupported("setHasShadow"); },
      [](const std::string&) { unsupported("NSBundle"); },
      []() -> std::string { unsupported("macOS product version"); },
  };
  return api;
}

}  // namespace orvane
