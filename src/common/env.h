#pragma once
// Environment look-ups, all through env_get: a variable is "set" when present and non-empty, so
// an empty value (ORVANE_SIM_FW= ) counts as unset for every switch alike.
#include <cstdlib>
#include <optional>
#include <string>

namespace orvane {

// The value of a set variable; nothing when it is absent or empty.
inline std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline bool env_is_set(const char* name) {
  return env_get(name).has_value();
}

inline std::string env_or(const char* name, const std::string& fallback) {
  return env_get(name).value_or(fallback);
}

}  // namespace orvane
