#include "device/console_protocol.h"

#include <thread>
#include <vector>

#include "common/text.h"

namespace orvane {

// ---- lines ------------------------------------------------------------------------------------

void LineSplitter::append(std::string_view part) {
  const std::size_t room =
      options_.max_line > pending_.size() ? options_.max_line - pending_.size() : 0;
  if (part.size() <= room) {
    pending_.append(part);
    return;
  }
  pending_.append(part.substr(0, room));
  dropped_ += part.size() - room;
}

std::string LineSplitter::finish() {
  std::string line;
  line.swap(pending_);
  if (dropped_ != 0) {
    line += " [... " + std::to_string(dropped_) + " more bytes dropped]";
    dropped_ = 0;
  }
  return line;
}

// ---- identification line ----------------------------------------------------------------------

namespace {

constexpr std::string_view PREFIX = "VKTN";

// The edition field: "1" standard, "2" Lite; one or two digits leave room for a later edition.
bool looks_like_edition(std::string_view field) {
  field = trim_view(field);
  if (field.empty() || field.size() > 2) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string join_masked(const std::vector<std::string_view>& fields, std::size_t first,
                        std::size_t last) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // One mask for the whole run, so not even the number of '|' inside the password shows.
    if (i > first && i <= last) continue;
    if (i) out += '|';
    out += i == first ? PASSWORD_MASK : fields[i];
  }
  return out;
}

}  // namespace

bool is_identification_line(std::string_view line) {
  return line.starts_with(PREFIX) && line.find('|') != std::string_view::npos;
}

std::optional<IdentificationFields> parse_identification_line(std::string_view line) {
  if (!is_identification_line(line)) return std::nullopt;
  const auto fields = split(line, '|');
  IdentificationFields f;
  f.id = std::string(fields[0]);
  if (fields.size() > 1) f.name = std::string(fields[1]);
  if (fields.size() > 4) f.firmware = std::string(fields[4]);
  if (fields.size() >= IDENTIFICATION_FIELDS) f.lite = fields.back() == "2";
  return f;
}

std::string mask_identification_line(std::string_view line) {
  const auto fields = split(line, '|');
  const std::size_t n = fields.size();
  if (n == IDENTIFICATION_FIELDS && is_identification_line(line)) {
    return join_masked(fields, PASSWORD_FIELD, PASSWORD_FIELD);
  }
  if (line.find(PREFIX) == std::string_view::npos && n < IDENTIFICATION_FIELDS) {
    return std::string(line);
  }
  // Extra '|' can only push the password to the right, and the fixed tail stays last: the
  // password lies between field 7 and the tail. Without an intact tail (a short line, a line cut
  // short) nothing tells where it ends.
  if (n >= IDENTIFICATION_FIELDS && looks_like_edition(fields.back())) {
    return join_masked(fields, PASSWORD_FIELD, n - 1 - FIXED_TAIL_FIELDS);
  }
  return std::string(PASSWORD_MASK);
}

// ---- USB identities ---------------------------------------------------------------------------

bool usb_id_matches(const PortInfo& port, const UsbId& id) {
  if (!port.pid || *port.pid != id.pid) return false;
  return !id.vid || (port.vid && *port.vid == *id.vid);
}

// ---- 1200-baud touch --------------------------------------------------------------------------

void touch_1200_baud(const SerialLayer& layer, const std::string& path,
                     std::chrono::milliseconds hold) {
  SerialSettings settings;
  settings.baud = BOOT_TOUCH_BAUD;
  auto port = layer.open(path, settings);
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  port->close();
}

}  // namespace orvane
