/*
 * Reports the host on POSIX systems from uname: the operating system is fixed at compile time, the
 * machine type is cached once, and both description texts call uname again on each call.
 */
#include <sys/utsname.h>

#include "platform/platform_info.h"

namespace orvane {

const HostInfo& host_info() {
  static const HostInfo info = [] {
    HostInfo h;
#if defined(__APPLE__)
    h.os = Os::Mac;
#elif defined(_WIN32)
    h.os = Os::Windows;
#else
    h.os = Os::Linux;
#endif
    struct utsname u {};
    // When uname fails, machine stays empty.
    if (uname(&u) == 0) h.machine = u.machine;
    return h;
  }();
  return info;
}

std::string os_description() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown system";
  return std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
}

std::string host_description() {
  struct utsname u {};
  // The fallback uses the cached machine type, which may itself be empty.
  if (uname(&u) != 0) return "unknown unknown " + host_info().machine;
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace orvane
