#pragma once
// Where the application finds the update server and the two public helpers (connectivity probe,
// address echo), and which extra certificate authorities it trusts. Fixed once at start.
#include <chrono>
#include <string>
#include <string_view>

namespace orvane {

// The connectivity probe's own limit.
inline constexpr std::chrono::milliseconds CONNECTIVITY_TIMEOUT{3000};

struct ServerSettings {
  std::string base;              // BASE: update service, ends with "/"
  std::string release_base;      // RELEASE_BASE: no trailing "/", "" = channel off
  std::string beta_base;         // BETA_BASE
  std::string catalog_base;      // CATALOG_BASE
  std::string connectivity_url;  // site probed by the connectivity test
  std::string public_ip_url;     // address echo service (the query is appended)
  std::string ca_file;           // extra PEM bundle trusted besides the system's, "" = none

  // The build defaults, overridden by the environment: ORVANE_RELEASE_URL, ORVANE_BETA_URL and
  // ORVANE_CATALOG_URL replace their default whenever they exist (even empty); ORVANE_SERVICE_URL,
  // ORVANE_CONNECTIVITY_URL, ORVANE_PUBLIC_IP_URL and ORVANE_CA_FILE when they are set.
  static ServerSettings from_env();
};

// A channel base as the settings keep it: every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view base);

}  // namespace orvane
