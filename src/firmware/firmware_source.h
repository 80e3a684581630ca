#pragma once
// Where the firmware picker gets indexes and files from: the update server's channels in the
// application, fakes in tests. Keeps the firmware store free of any network code.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace orvane {

class FirmwareSource {
 public:
  virtual ~FirmwareSource() = default;

  // Whether each channel is configured (an empty base switches it off).
  virtual bool release_channel() const = 0;
  virtual bool beta_channel() const = 0;
  virtual bool catalog_channel() const = 0;

  // The release catalog ({"latest", "versions", "tag"?}), or none. Zero timeout: the default.
  virtual std::optional<Json> fetch_release_index(std::chrono::milliseconds timeout) = 0;
  // The test builds ({"name", "label", "files", "subtitle", "notice", "tag"?}), maybe none.
  virtual std::vector<Json> fetch_beta_index(std::chrono::milliseconds timeout) = 0;
  // The zip catalog as the server wrote it, or none.
  virtual std::optional<Json> fetch_catalog() = 0;

  // Blocking downloads; each logs its own progress and failures and gives the folder or none.
  virtual std::optional<std::filesystem::path> ensure_release_version(
      const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
      const LogFn& log) = 0;
  virtual std::optional<std::filesystem::path> ensure_version(
      const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
      const LogFn& log) = 0;
  // `build` is the test build as the beta index read it (its "files", "checks").
  virtual std::optional<std::filesystem::path> download_beta_set(
      const std::string& name, const Json& build, const std::filesystem::path& dest_dir,
      const LogFn& log) = 0;
  // The legacy endpoint's latest set into the firmware folder.
  virtual void download_last_firmware(const std::filesystem::path& dest_dir, const LogFn& log) = 0;
};

}  // namespace orvane
