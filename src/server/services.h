#pragma once
// The server services besides firmware: connectivity test, public address, application update
// check, device check-in and log upload. All best-effort: a failure is one console line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/types.h"
#include "server/server_context.h"

namespace orvane {

inline constexpr const char* PUBLIC_IP_NOT_FOUND = "Public IP not found";

// One HEAD to the connectivity site without the shared session and without redirects: any
// answer means online.
bool check_internet(const ServerContext& ctx,
                    std::chrono::milliseconds timeout = CONNECTIVITY_TIMEOUT);

// The echo service's answer body whatever its status, or "Public IP not found".
std::string get_public_ip(const ServerContext& ctx);

// The answer of check-app-update.php parsed as JSON whatever its status, or none.
std::optional<Json> check_app_update(const ServerContext& ctx, const std::string& current_version,
                                     const std::string& platform_arch);

// The request bodies, keys in order, non-ASCII as \u escapes.
std::string checkin_body(const std::string& ip, const std::string& sn, const std::string& name,
                         const std::string& fw, const std::optional<std::string>& pid, bool lite);
std::string log_body(const std::string& ip, const std::string& serial, const std::string& log);

// The device check-in, on a detached thread; returns at once. `done` (optional) runs when the
// thread's work is over.
void check_online(const ServerContext& ctx, const std::string& sn, const std::string& name,
                  const std::string& fw, const std::optional<std::string>& pid, bool lite,
                  std::function<void()> done = {});

// The log upload, on a detached thread; returns at once.
void save_log(const ServerContext& ctx, const std::string& serial_sn,
              const std::string& log_content, std::function<void()> done = {});

// JSON text with non-ASCII characters as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string json_ascii(const Json& j);

}  // namespace orvane
