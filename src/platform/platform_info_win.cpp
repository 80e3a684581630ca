/*
 * Reports the host on Windows: the machine type comes from GetNativeSystemInfo and is cached once,
 * while both description texts read the version from RtlGetVersion in ntdll on each call instead
 * of the manifest-limited GetVersionEx answer.
 */
#include <windows.h>

#include "platform/platform_info.h"

namespace orvane {
namespace {

// The system's own version: GetVersionEx answers what the program's manifest allows.
RTL_OSVERSIONINFOW real_version() {
  RTL_OSVERSIONINFOW v{};
  // The size field must be set before the call, which checks it.
  v.dwOSVersionInfoSize = sizeof v;
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    // Zero is STATUS_SUCCESS; any other status, or a missing export, falls through.
    if (fn != nullptr && fn(&v) == 0) return v;
  }
  // An all-zero structure, so the version text reads "0.0.0".
  return {};
}

std::string machine_name() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

std::string version_text() {
  // Major, minor and build joined by dots, for example "10.0.19045".
  const auto v = real_version();
  return std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
         std::to_string(v.dwBuildNumber);
}

}  // namespace

const HostInfo& host_info() {
  static const HostInfo info = [] {
    HostInfo h;
    h.os = Os::Windows;
    h.machine = machine_name();
    return h;
  }();
  return info;
}

std::string os_description() {
  return "Windows " + version_text() + " (" + host_info().machine + ")";
}

std::string host_description() {
  return "Windows " + version_text() + " " + host_info().machine;
}

}  // namespace orvane
