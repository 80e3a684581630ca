#pragma once
// Firmware files from the update server into the firmware folder. A failure at any point leaves
// what was on disk untouched: files land under "<name>.part", folders fill as "<name>.tmp",
// and each moves into place in one step. Downloads into the same destination are serialised.
//
// Nothing the server sends may replace a good set with a bad one: a file is accepted only from
// a 2xx answer whose length matches, that meets what the index declares of it (size, SHA-256);
// a folder only when every listed file arrived and its SAMD images pass the image check of the
// flashing steps; a version or build name only when it is a safe name that the firmware folder
// does not hold as a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "server/catalogs.h"
#include "server/server_context.h"

namespace orvane {

// The annex files of the legacy download, beside the SAMD image on the server.
inline constexpr const char* ANNEX_FILES[] = {"dataflashfirm.json", "dataflashsoft.json",
                                              "NINA_W102-2.0.0.rc.bin",
                                              "passthroughESP32-115200.bin"};
inline constexpr std::size_t MAX_ZIP_ENTRIES = 32;
inline constexpr std::uint64_t MAX_ZIP_UNCOMPRESSED = 64ull * 1024 * 1024;
inline constexpr const char* CATALOG_SHA_NAME = ".catalog_sha";

// One file to `dest_path`, meeting `declared`, and the SAMD image check when `samd_image`;
// throws std::runtime_error with the reason on failure.
void download_file(const ServerContext& ctx, const std::string& url,
                   const std::filesystem::path& dest_path, const DeclaredFile& declared = {},
                   bool samd_image = false);

// The legacy endpoint's latest SAMD image and the annex files into `dest_dir` (flat layout).
// The latest version, or none (the failure goes to the console).
std::optional<std::string> download_last_firmware(const ServerContext& ctx,
                                                  const std::filesystem::path& dest_dir,
                                                  const LogFn& log);

// The listed files of `folder_url` (ending in "/") into `dest_dir`, replacing it whole once all
// of them arrived and passed their checks; a version set (`needs_samd_image`) must hold its
// SAMD application image.
std::optional<std::filesystem::path> download_set_folder(
    const ServerContext& ctx, const std::string& folder_url, const std::vector<std::string>& files,
    const std::filesystem::path& dest_dir, const LogFn& log, const std::string& label,
    const DeclaredFiles& declared = {}, bool needs_samd_image = false);

// Release channel: `dest_root`/version from the entry's files.
std::optional<std::filesystem::path> ensure_release_version(const ServerContext& ctx,
                                                            const std::string& version,
                                                            const ReleaseVersion& entry,
                                                            const std::filesystem::path& dest_root,
                                                            const LogFn& log);

// Beta channel: the build's files into `dest_dir`.
std::optional<std::filesystem::path> download_beta_set(
    const ServerContext& ctx, const std::string& name, const std::vector<std::string>& files,
    const std::filesystem::path& dest_dir, const LogFn& log, const DeclaredFiles& declared = {});

// Zip catalog: `dest_root`/version from the entry's verified archive, unless its ".catalog_sha"
// already names the entry's digest. The archive must hold a manifest and a SAMD application
// image, and every SAMD image of the set must pass the image check.
std::optional<std::filesystem::path> ensure_version(const ServerContext& ctx,
                                                    const std::string& version, const Json& entry,
                                                    const std::filesystem::path& dest_root,
                                                    const LogFn& log);

// Extracts a flat archive into `dest_dir` after checking every entry (count, safe bare names,
// total declared size); each entry yields at most its declared size and must match its CRC-32.
// Throws std::runtime_error; nothing is written when a check of the entry list fails.
void safe_extract(const std::filesystem::path& zip_path, const std::filesystem::path& dest_dir);

}  // namespace orvane
