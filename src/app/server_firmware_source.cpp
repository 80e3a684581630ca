/*
 * Forwards each firmware call to the orvane:: function of the same name together with ctx_. Typed
 * index results are turned into Json, and release entries are turned into a ReleaseVersion. The
 * channel checks read only whether their base setting is non-empty.
 */
#include "app/server_firmware_source.h"

#include "server/catalogs.h"
#include "server/downloads.h"

namespace orvane {

// The release channel is on when its base setting is non-empty.
bool ServerFirmwareSource::release_channel() const {
  return !ctx_.settings.release_base.empty();
}
bool ServerFirmwareSource::beta_channel() const {
  return !ctx_.settings.beta_base.empty();
}
bool ServerFirmwareSource::catalog_channel() const {
  return !ctx_.settings.catalog_base.empty();
}

// Returns nullopt when no release index was fetched, and its Json form otherwise.
std::optional<Json> ServerFirmwareSource::fetch_release_index(std::chrono::milliseconds timeout) {
  auto catalog = orvane::fetch_release_index(ctx_, timeout);
  if (!catalog) return std::nullopt;
  return catalog->to_json();
}

// Converts each beta build in order. An empty result gives an empty vector.
std::vector<Json> ServerFirmwareSource::fetch_beta_index(std::chrono::milliseconds timeout) {
  std::vector<Json> builds;
  for (const auto& b : orvane::fetch_beta_index(ctx_, timeout)) builds.push_back(b.to_json());
  return builds;
}

std::optional<Json> ServerFirmwareSource::fetch_catalog() {
  return orvane::fetch_catalog(ctx_);
}

std::optional<std::filesystem::path> ServerFirmwareSource::ensure_release_version(
    const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
    const LogFn& log) {
  // The entry was cleaned when the index was read: only its file list matters here.
  ReleaseVersion v;
  v.version = version;
  // Keeps only the string items of "files". A missing or non-array field gives an empty list. For
  // example, ["a.bin", 3, "b.bin"] gives a.bin and b.bin.
  if (auto files = entry.find("files"); files != entry.end() && files->is_array()) {
    for (const Json& f : *files)
      if (f.is_string()) v.files.push_back(f.get<std::string>());
  }
  return orvane::ensure_release_version(ctx_, version, v, dest_root, log);
}

std::optional<std::filesystem::path> ServerFirmwareSource::ensure_version(
    const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
    const LogFn& log) {
  // Unlike ensure_release_version, passes the Json entry on unchanged.
  return orvane::ensure_version(ctx_, version, entry, dest_root, log);
}

std::optional<std::filesystem::path> ServerFirmwareSource::download_beta_set(
    const std::string& name, const std::vector<std::string>& files,
    const std::filesystem::path& dest_dir, const LogFn& log) {
  return orvane::download_beta_set(ctx_, name, files, dest_dir, log);
}

void ServerFirmwareSource::download_last_firmware(const std::filesystem::path& dest_dir,
                                                  const LogFn& log) {
  orvane::download_last_firmware(ctx_, dest_dir, log);
}

}  // namespace orvane
