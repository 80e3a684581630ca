#pragma once
// Firmware set resolution: turns a folder on disk into the five files of one update, and lists
// the versions present in the firmware folder. Reads the disk afresh at every call, keeps no
// state and never throws for missing or unreadable files.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "platform/platform_info.h"

namespace orvane {

// Slot keys of a firmware set, in the order of the update steps that use them.
inline constexpr std::array<std::string_view, 5> SLOTS = {"passthr", "espflash", "bossac",
                                                          "nrffirm", "nrfsoft"};

inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view SAMD_PREFIX = "VKT-N_firmware";
inline constexpr std::string_view SAMD_SUFFIX = ".bin";
inline constexpr std::string_view WIFI_PREFIX = "NINA_W102";
inline constexpr std::string_view WIFI_SUFFIX = ".bin";
inline constexpr std::string_view DEFAULT_WIFI_NAME = "NINA_W102-2.0.0.rc.bin";
inline constexpr std::string_view DEFAULT_NRF_FIRM_NAME = "dataflashfirm.json";
inline constexpr std::string_view DEFAULT_NRF_SOFT_NAME = "dataflashsoft.json";

// The five files of one update: each the full path of an existing regular file, or "" when
// missing. A plain value; callers get their own copy.
struct FirmwareSet {
  std::string passthr;   // SAMD passthrough image (step 1)
  std::string espflash;  // WiFi module image (step 2)
  std::string bossac;    // SAMD application image; its version is the set's (step 3)
  std::string nrffirm;   // nRF "firm" byte array (step 4)
  std::string nrfsoft;   // nRF "soft" byte array (step 4)

  // Access by slot key; throws std::out_of_range for a key not in SLOTS.
  const std::string& at(std::string_view slot) const;
  std::string& at(std::string_view slot);
  // {"passthr": ..., ..., "nrfsoft": ...} in SLOTS order.
  Json to_json() const;
  bool operator==(const FirmwareSet&) const = default;
};

// One version present in the firmware folder.
struct LocalVersion {
  std::string version;              // "X.Y.Z"
  std::filesystem::path dir;        // folder to resolve (the firmware folder in the flat layout)
  std::optional<std::string> samd;  // flat layout: this version's SAMD image name
  bool operator==(const LocalVersion&) const = default;
};

// The set of `directory`. With a manifest its names win (`samd_name` is then ignored);
// without one the SAMD image is `samd_name` or the folder's newest, and the annexes go by
// their conventional names. `os` picks the passthrough variant.
FirmwareSet resolve_set(const std::filesystem::path& directory,
                        const std::optional<std::string>& samd_name = std::nullopt,
                        Os os = host_info().os);

// Versions of the firmware folder, newest first. The test build folder and the temporaries of
// downloads are never versions, whatever they hold. A folder set aside is named on `console`.
std::vector<LocalVersion> list_versions(const std::filesystem::path& root,
                                        const ConsoleFn& console = {});

// True when at least one subfolder of `root` is a version folder (the same exclusions).
bool has_version_folders(const std::filesystem::path& root, const ConsoleFn& console = {});

// The parsed manifest.json of `directory` when it is an object whose "files" is an object.
std::optional<Json> load_manifest(const std::filesystem::path& directory);
// Why the folder's manifest cannot be read safely (too large, nested too deeply), or nothing.
// Such a folder is no firmware version.
std::optional<std::string> unsafe_manifest(const std::filesystem::path& directory);
// File name of the newest "VKT-N_firmware*.bin" image that carries a version, or "".
std::string newest_samd_name(const std::filesystem::path& directory);
// The greatest "NINA_W102*.bin" name in plain character order, else the default name.
std::string wifi_name(const std::filesystem::path& directory);
// Passthrough image name of `os` from a manifest's "files" object (or an empty object).
std::string passthr_name(const Json& files, Os os = host_info().os);
// A folder whose manifest.json is too large or nested too deeply to be read is set aside: it is
// no version folder, and a line on `console` (standard output when none) names it once.
bool is_version_dir(const std::filesystem::path& d, const ConsoleFn& console = {});
// Version of a version folder (manifest "version", else its newest SAMD image), or "".
std::string version_of_dir(const std::filesystem::path& d);

// True when `name` is a plain file name that stays inside its folder: no separator, no drive
// designator, not "." or "..", not empty.
bool is_plain_file_name(std::string_view name);

}  // namespace orvane
