#include "server/server_settings.h"

#include "common/env.h"

// The build passes its cache settings; these fallbacks keep a stand-alone compile working.
#ifndef ORVANE_DEFAULT_SERVICE_URL
#define ORVANE_DEFAULT_SERVICE_URL "https://www.orvane.example/update-2804001/"
#endif
#ifndef ORVANE_DEFAULT_RELEASE_URL
#define ORVANE_DEFAULT_RELEASE_URL "https://updates.orvane.example/release-updates/"
#endif
#ifndef ORVANE_DEFAULT_BETA_URL
#define ORVANE_DEFAULT_BETA_URL "https://updates.orvane.example/beta-updates/"
#endif
#ifndef ORVANE_DEFAULT_CATALOG_URL
#define ORVANE_DEFAULT_CATALOG_URL ""
#endif
#ifndef ORVANE_DEFAULT_CONNECTIVITY_URL
#define ORVANE_DEFAULT_CONNECTIVITY_URL "https://www.wikipedia.org/"
#endif
#ifndef ORVANE_DEFAULT_PUBLIC_IP_URL
#define ORVANE_DEFAULT_PUBLIC_IP_URL "https://api.ipify.org/"
#endif
#ifndef ORVANE_DEFAULT_CA_FILE
#define ORVANE_DEFAULT_CA_FILE ""
#endif

namespace orvane {

std::string strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

namespace {

// Endpoint names are appended to BASE directly, so it always ends with "/".
std::string with_trailing_slash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// A channel's variable replaces the default even when empty: that switches the channel off.
std::string channel_base(const char* var, const char* fallback) {
  return strip_trailing_slashes(env_present(var).value_or(fallback));
}

}  // namespace

ServerSettings ServerSettings::from_env() {
  ServerSettings s;
  s.base = with_trailing_slash(env_or("ORVANE_SERVICE_URL", ORVANE_DEFAULT_SERVICE_URL));
  s.release_base = channel_base("ORVANE_RELEASE_URL", ORVANE_DEFAULT_RELEASE_URL);
  s.beta_base = channel_base("ORVANE_BETA_URL", ORVANE_DEFAULT_BETA_URL);
  s.catalog_base = channel_base("ORVANE_CATALOG_URL", ORVANE_DEFAULT_CATALOG_URL);
  s.connectivity_url = env_or("ORVANE_CONNECTIVITY_URL", ORVANE_DEFAULT_CONNECTIVITY_URL);
  s.public_ip_url = env_or("ORVANE_PUBLIC_IP_URL", ORVANE_DEFAULT_PUBLIC_IP_URL);
  s.ca_file = env_or("ORVANE_CA_FILE", ORVANE_DEFAULT_CA_FILE);
  return s;
}

}  // namespace orvane
