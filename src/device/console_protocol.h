#pragma once
// What goes over the device's USB serial console, in one place: how a byte stream is cut into
// lines, the identification line and its password mask, the USB identities the device shows, and
// the 1200-baud touch that restarts it into its bootloader. The tools' output streams are cut by
// the same splitter.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/serial_port.h"

namespace orvane {

// ---- lines ------------------------------------------------------------------------------------

// Cuts a stream of bytes from a device or a child process into lines. A peer that never ends its
// line must not grow memory without end, so a pending line keeps at most `max_line` bytes: the
// head is kept, the rest is counted and dropped, and the line is delivered with a note of what was
// dropped once its end arrives. Only the new bytes are scanned for a line end. A CR before the LF
// stays in the line (the users trim it).
struct LineSplitterOptions {
  // Progress bars redraw with a carriage return: such streams end a line at CR as well as LF.
  bool cr_ends_line = false;
  std::size_t max_line = 4096;
};

class LineSplitter {
 public:
  using Options = LineSplitterOptions;

  explicit LineSplitter(Options options = {}) : options_(options) {}

  // Calls `on_line(std::string_view)` for every line completed by `data`, without its terminator.
  // An `on_line` that returns bool stops the cut by returning false (the peer leaves its text
  // console): the bytes after that line are then returned untouched, and nothing is pending.
  // Otherwise the result is empty.
  template <class OnLine>
  std::string_view feed(std::string_view data, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      if (c != '\n' && !(options_.cr_ends_line && c == '\r')) continue;
      append(data.substr(start, i - start));
      start = i + 1;
      const std::string line = finish();
      if constexpr (std::is_same_v<std::invoke_result_t<OnLine&, std::string_view>, bool>) {
        if (!on_line(std::string_view(line))) return data.substr(start);
      } else {
        on_line(std::string_view(line));
      }
    }
    append(data.substr(start));
    return {};
  }

  // The unfinished line (with its note when bytes were dropped), and a fresh start.
  std::string take_pending() { return finish(); }
  bool has_pending() const { return !pending_.empty() || dropped_ != 0; }
  // Bytes dropped from the line now pending.
  std::size_t dropped() const { return dropped_; }
  // Forgets the unfinished line (a new session on the port).
  void clear() {
    pending_.clear();
    dropped_ = 0;
  }

 private:
  void append(std::string_view part);
  std::string finish();

  Options options_;
  std::string pending_;
  std::size_t dropped_ = 0;
};

// ---- identification line ----------------------------------------------------------------------

// The device's answer to "#?" ("VKTN-...|name|...", fields separated by '|'): the one test of
// what is such a line, the one place that reads it and the one place that masks it. Field 7
// carries the WiFi password, which must never reach a log, the page or an upload. A '|' inside
// the device name, the network name or the password, or stray bytes before the line, move it to
// the right of position 7, and older firmware leaves the edition field out; so the mask finds the
// end of the password from the fixed fields that close the line, and where it cannot be sure of
// the line's shape it masks every field that could hold a piece of the password.

// What replaces the password; fixed, so that not even its length shows.
inline constexpr std::string_view PASSWORD_MASK = "********";
// Fields of a clean line: 0 serial number, 1 name, 4 firmware, 6 network name, 7 password,
// 8 to 15 further network settings (8 the mode, 9 to 11 the address, mask and gateway),
// 16 edition ("1" standard, "2" Lite; missing on older firmware).
inline constexpr std::size_t IDENTIFICATION_FIELDS = 17;
inline constexpr std::size_t PASSWORD_FIELD = 7;
// The network settings after the password, and the edition after them.
inline constexpr std::size_t SETTINGS_FIELDS = 8;

struct IdentificationFields {
  std::string id;        // field 0
  std::string name;      // field 1, "" when missing
  std::string firmware;  // field 4, "" when missing
  bool lite = false;     // edition "2"
};

// An identification line: begins with "VKTN" and has a '|'.
bool is_identification_line(std::string_view line);

// The fields the program reads, for an identification line; nothing for any other line. A short
// line reads the missing fields as "" and standard. The edition is the last field of a line with
// at least 17 fields, so a '|' inside the network name or the password does not move it.
std::optional<IdentificationFields> parse_identification_line(std::string_view line);

// The line fit for a log: every field that may hold the WiFi password becomes one PASSWORD_MASK,
// and nothing else changes. A line that cannot be an identification line (it neither contains
// "VKTN" nor has the 16 fields of the shortest one), or that ends before field 7, is returned
// unchanged. Otherwise the masked fields run from field 7 to the field before the network
// settings when the line's end shows them (with the edition after them when it is certainly
// there), and to the end of the line when it does not (a short or cut line).
std::string mask_identification_line(std::string_view line);

// ---- USB identities ---------------------------------------------------------------------------

// Ids as the port layer writes them: four lowercase hexadecimal digits.
inline constexpr const char* ORVANE_VENDOR_ID = "a380";
inline constexpr const char* ORVANE_PRODUCT_ID = "f085";
inline constexpr const char* ORVANE_LITE_ID = "f086";
inline constexpr const char* ADA_VENDOR_ID = "239a";
inline constexpr const char* ADA_PRODUCT_ID = "800b";
inline constexpr const char* BOOT_PRODUCT_ID = "000b";
inline constexpr const char* ORVANE_BOOT_LITE_ID = "000c";

// One USB identity; no vendor matches any vendor.
struct UsbId {
  std::optional<std::string> vid;
  std::string pid;
};

// True when the port's product id is `id`'s, and so is its vendor id unless `id` takes any.
bool usb_id_matches(const PortInfo& port, const UsbId& id);

// An identity with the mode the watcher announces for it.
struct UsbIdentity {
  UsbId id;
  std::string mode;  // "normal", "stuck" or "boot"
  bool lite;
};

inline const UsbIdentity USB_APPLICATION{{ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID}, "normal", false};
inline const UsbIdentity USB_APPLICATION_LITE{{ORVANE_VENDOR_ID, ORVANE_LITE_ID}, "normal", true};
// A device whose SAMD runs no application of ours; the passthrough image shows the same ids
// (except on Windows, where it keeps the application's).
inline const UsbIdentity USB_STUCK{{ADA_VENDOR_ID, ADA_PRODUCT_ID}, "stuck", false};
// The generic SAMD bootloader of any vendor, and the Lite device's own.
inline const UsbIdentity USB_BOOTLOADER{{std::nullopt, BOOT_PRODUCT_ID}, "boot", false};
inline const UsbIdentity USB_BOOTLOADER_LITE{{ORVANE_VENDOR_ID, ORVANE_BOOT_LITE_ID}, "boot", true};

// Every identity of the device.
inline const std::array<UsbIdentity, 5> USB_IDENTITIES = {
    USB_APPLICATION, USB_STUCK, USB_BOOTLOADER, USB_APPLICATION_LITE, USB_BOOTLOADER_LITE};

// ---- 1200-baud touch --------------------------------------------------------------------------

inline constexpr int BOOT_TOUCH_BAUD = 1200;
inline constexpr std::chrono::milliseconds BOOT_TOUCH_HOLD{100};

// Opens `path` at 1200 baud (the layer's defaults otherwise), keeps it open for `hold`, closes it:
// a SAMD then restarts into its bootloader. Throws what the open or the close threw.
void touch_1200_baud(const SerialLayer& layer, const std::string& path,
                     std::chrono::milliseconds hold = BOOT_TOUCH_HOLD);

}  // namespace orvane
