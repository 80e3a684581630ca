/*
 * Reads dotted version texts as lists of signed 64-bit parts and builds comparison, extraction and
 * selection on that reading. parse_part reads one part and parse_version splits on dots; both give
 * nothing for unreadable input. Callers handle that in different ways: compare_versions throws,
 * version_key falls back to {0}, and max_version skips the name. Nothing is shared between calls.
 */
#include "firmware/firmware.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/text.h"

namespace orvane {
namespace {

// One dotted part as a whole number: blanks around it and a leading sign are accepted. Parts
// beyond 64 bits are unreadable, like letters; real versions use small numbers.
std::optional<std::int64_t> parse_part(std::string_view part) {
  part = trim_view(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty() ||
      !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
  // A negative part may reach one past INT64_MAX, so "-9223372036854775808" is read as INT64_MIN,
  // while the same digits without a sign are refused.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // Negating max + 1 after casting it to int64 would overflow, so that single value is returned
  // directly.
  if (negative) return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// All parts of `v`, or none when one of them is unreadable. "" is one empty part.
std::optional<VersionKey> parse_version(std::string_view v) {
  VersionKey parts;
  while (true) {
    const auto dot = v.find('.');
    // With no dot left, substr(0, npos) takes the rest. "1..2" yields an empty middle part, and
    // parse_part refuses it.
    auto n = parse_part(v.substr(0, dot));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    // A trailing dot, as in "1.5.", leaves an empty last part, so the whole version is refused.
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

VersionKey parse_or_throw(std::string_view v) {
  auto parts = parse_version(v);
  if (!parts) throw std::invalid_argument("invalid version '" + std::string(v) + "'");
  return *parts;
}

}  // namespace

int compare_versions(std::string_view first, std::string_view second) {
  const VersionKey a = parse_or_throw(first);
  const VersionKey b = parse_or_throw(second);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0: "1.5" against "1.5.0" gives 0, and "1.5" against "1.5.1" gives -1.
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::string version_from_filename(std::string_view path, std::string_view fallback) {
  if (path.empty()) return std::string(fallback);
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  // Built once and reused. regex_search takes the leftmost match, so "fw-1.5.41.2.bin" yields
  // "1.5.41".
  static const std::regex pattern(R"((\d+\.\d+\.\d+))");
  std::smatch m;
  if (std::regex_search(name, m, pattern)) return m.str(1);
  return std::string(fallback);
}

VersionKey version_key(std::string_view v) {
  auto parts = parse_version(v);
  return parts ? *parts : VersionKey{0};
}

std::string max_version(const std::vector<std::string>& names) {
  std::optional<VersionKey> best_key;
  std::string best;
  for (const auto& name : names) {
    auto key = parse_version(name);
    if (!key) continue;
    // The strict > keeps the first of equal keys. Keys compare as vectors, so "1.5.0" beats "1.5"
    // here even though compare_versions calls them equal.
    if (!best_key || *key > *best_key) {
      best_key = std::move(key);
      best = name;
    }
  }
  return best;
}

}  // namespace orvane
