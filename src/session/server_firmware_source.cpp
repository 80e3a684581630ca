/*
 * Adapts the update server's free functions to the FirmwareSource interface the picker uses. Each
 * method forwards to the orvane:: function of the same name with the stored ServerContext,
 * converting between Json entries and the server's typed results. A channel counts as available
 * when its base in the settings is non-empty.
 */
#include "session/server_firmware_source.h"

#include "server/catalogs.h"
#include "server/downloads.h"

namespace orvane {
namespace {

// Collects the string items of the entry's "files" array and skips any that are not strings; a
// missing or non-array field gives an empty list.
std::vector<std::string> files_of(const Json& entry) {
  std::vector<std::string> files;
  if (auto it = entry.find("files"); it != entry.end() && it->is_array()) {
    for (const Json& f : *it)
      if (f.is_string()) files.push_back(f.get<std::string>());
  }
  return files;
}

}  // namespace

bool ServerFirmwareSource::release_channel() const {
  return !ctx_.settings.release_base.empty();
}
bool ServerFirmwareSource::beta_channel() const {
  return !ctx_.settings.beta_base.empty();
}
bool ServerFirmwareSource::catalog_channel() const {
  return !ctx_.settings.catalog_base.empty();
}

std::optional<Json> ServerFirmwareSource::fetch_release_index(std::chrono::milliseconds timeout) {
  // The orvane:: qualification reaches the free function rather than this member of the same name;
  // a missing index stays nullopt, and a found one is turned back into Json.
  auto catalog = orvane::fetch_release_index(ctx_, timeout);
  if (!catalog) return std::nullopt;
  return catalog->to_json();
}

std::vector<Json> ServerFirmwareSource::fetch_beta_index(std::chrono::milliseconds timeout) {
  std::vector<Json> builds;
  // Each beta build becomes Json in the order the server returned it; none found gives an empty
  // vector.
  for (const auto& b : orvane::fetch_beta_index(ctx_, timeout)) builds.push_back(b.to_json());
  return builds;
}

std::optional<Json> ServerFirmwareSource::fetch_catalog() {
  return orvane::fetch_catalog(ctx_);
}

std::optional<std::filesystem::path> ServerFirmwareSource::ensure_release_version(
    const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
    const LogFn& log) {
  // The entry was cleaned when the index was read: only its files and their checks matter here.
  ReleaseVersion v;
  v.version = version;
  v.files = files_of(entry);
  v.checks = declared_files(entry);
  // The release path takes one typed ReleaseVersion, while ensure_version below passes the Json
  // entry through unchanged.
  return orvane::ensure_release_version(ctx_, version, v, dest_root, log);
}

std::optional<std::filesystem::path> ServerFirmwareSource::ensure_version(
    const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
    const LogFn& log) {
  return orvane::ensure_version(ctx_, version, entry, dest_root, log);
}

std::optional<std::filesystem::path> ServerFirmwareSource::download_beta_set(
    const std::string& name, const Json& build, const std::filesystem::path& dest_dir,
    const LogFn& log) {
  // The build's file names and its declared checks go as separate arguments, both read from the
  // same Json.
  return orvane::download_beta_set(ctx_, name, files_of(build), dest_dir, log,
                                   declared_files(build));
}

void ServerFirmwareSource::download_last_firmware(const std::filesystem::path& dest_dir,
                                                  const LogFn& log) {
  orvane::download_last_firmware(ctx_, dest_dir, log);
}

}  // namespace orvane
