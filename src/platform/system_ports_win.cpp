// The machine's serial ports through SetupAPI: every present device of the Ports class that
// has a COM port name, with the USB vendor and product ids read from its hardware ids
// ("USB\VID_A380&PID_F085&REV_0100") and, for a USB device, its serial number from its
// instance id ("USB\VID_A380&PID_F085\<serial>").
#include <windows.h>
// windows.h first
#include <setupapi.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <optional>

#include "platform/system_ports.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

// GUID_DEVCLASS_PORTS
constexpr GUID PORTS_CLASS = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::optional<std::wstring> registry_property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD prop) {
  DWORD type = 0;
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(set, &dev, prop, &type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, prop, &type,
                                           reinterpret_cast<BYTE*>(buf.data()), size, nullptr)) {
    return std::nullopt;
  }
  // REG_MULTI_SZ: the first string is the most specific id.
  buf.resize(std::wcslen(buf.c_str()));
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::optional<std::wstring> port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t buf[256] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc =
      ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ || buf[0] == L'\0') return std::nullopt;
  return std::wstring(buf);
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The four hexadecimal digits after `key` ("VID_") in a hardware id, lower case.
std::optional<std::string> id_after(const std::wstring& hwid, const wchar_t* key) {
  const std::wstring u = upper(hwid);
  const auto at = u.find(key);
  if (at == std::wstring::npos) return std::nullopt;
  const std::wstring digits = u.substr(at + std::wcslen(key), 4);
  if (digits.size() != 4 || !std::all_of(digits.begin(), digits.end(), ::iswxdigit)) {
    return std::nullopt;
  }
  return usb_id_text(static_cast<unsigned>(std::stoul(digits, nullptr, 16)));
}

std::optional<std::string> usb_serial(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  wchar_t buf[512] = {};
  if (!::SetupDiGetDeviceInstanceIdW(set, &dev, buf, 511, nullptr)) return std::nullopt;
  const std::wstring id = buf;
  if (upper(id).rfind(L"USB\\", 0) != 0) return std::nullopt;
  const auto last = id.rfind(L'\\');
  if (last == std::wstring::npos) return std::nullopt;
  const std::wstring tail = id.substr(last + 1);
  // Windows makes up "7&1a2b3c&0&0000" for a device without a serial number of its own.
  if (tail.empty() || tail.find(L'&') != std::wstring::npos) return std::nullopt;
  return win::narrow(tail);
}

}  // namespace

std::vector<PortInfo> list_system_ports() {
  std::vector<PortInfo> ports;
  HDEVINFO set = ::SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    throw SerialError("cannot list the serial ports: " + win::error_text(err), win::errno_of(err));
  }
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    const auto name = port_name(set, dev);
    if (!name || upper(*name).rfind(L"COM", 0) != 0) continue;  // printer ports
    PortInfo p;
    p.path = win::narrow(*name);
    if (const auto hwid = registry_property(set, dev, SPDRP_HARDWAREID)) {
      p.vid = id_after(*hwid, L"VID_");
      p.pid = id_after(*hwid, L"PID_");
      if (!p.vid || !p.pid) p.vid = p.pid = std::nullopt;
    }
    if (p.vid) p.serial_number = usb_serial(set, dev);
    auto text = registry_property(set, dev, SPDRP_FRIENDLYNAME);
    if (!text) text = registry_property(set, dev, SPDRP_DEVICEDESC);
    if (text) p.description = win::narrow(*text);
    ports.push_back(std::move(p));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return ports;
}

}  // namespace orvane
