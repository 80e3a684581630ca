#pragma once
// Environment look-ups: a switch is "set" when present and non-empty (env_get), so an empty value
// (ORVANE_SIM_FW= ) counts as unset for every switch alike.
#include <cstdlib>
#include <optional>
#include <string>

namespace orvane {

// The value of a present variable, empty or not: only for the settings where an empty value
// means something of its own (a firmware channel's empty base switches the channel off).
inline std::optional<std::string> env_present(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The value of a set variable; nothing when it is absent or empty.
inline std::optional<std::string> env_get(const char* name) {
  auto v = env_present(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

inline bool env_is_set(const char* name) {
  return env_get(name).has_value();
}

inline std::string env_or(const char* name, const std::string& fallback) {
  return env_get(name).value_or(fallback);
}

}  // namespace orvane
