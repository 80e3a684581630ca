/*
 * Wraps a ServerContext, held by value, as a FirmwareSource, so the picker can query and download
 * from the update server's release, beta and catalog channels. context() exposes the stored
 * context to callers that need the server settings directly.
 */
#pragma once
// The firmware picker's source in the application: the update server's channels.
#include "firmware/firmware_source.h"
#include "server/server_context.h"

namespace orvane {

class ServerFirmwareSource : public FirmwareSource {
 public:
  // The context is taken by value and moved in, so later changes to the caller's copy do not reach
  // this source.
  explicit ServerFirmwareSource(ServerContext ctx) : ctx_(std::move(ctx)) {}

  bool release_channel() const override;
  bool beta_channel() const override;
  bool catalog_channel() const override;
  std::optional<Json> fetch_release_index(std::chrono::milliseconds timeout) override;
  std::vector<Json> fetch_beta_index(std::chrono::milliseconds timeout) override;
  std::optional<Json> fetch_catalog() override;
  std::optional<std::filesystem::path> ensure_release_version(
      const std::string& version, const Json& entry, const std::filesystem::path& dest_root,
      const LogFn& log) override;
  std::optional<std::filesystem::path> ensure_version(const std::string& version, const Json& entry,
                                                      const std::filesystem::path& dest_root,
                                                      const LogFn& log) override;
  std::optional<std::filesystem::path> download_beta_set(const std::string& name, const Json& build,
                                                         const std::filesystem::path& dest_dir,
                                                         const LogFn& log) override;
  void download_last_firmware(const std::filesystem::path& dest_dir, const LogFn& log) override;

  const ServerContext& context() const { return ctx_; }

 private:
  // Every override reads its channel bases from this context and passes it to the server
  // functions.
  ServerContext ctx_;
};

}  // namespace orvane
