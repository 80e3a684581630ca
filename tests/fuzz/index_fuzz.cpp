// The three index readers on arbitrary answer bodies. The first byte picks the reader, and
// whether the rest is first expanded: "A\0M\0B" becomes A repeated 50,000 times, M, then B as
// often (1 MiB at most), so that a few bytes reach the nesting of a hostile index, e.g.
// {"builds":[{"name":"b","label": \0 1 \0 }]}.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/catalogs.h"

using orvane::Json;

namespace {

std::string expand(std::string_view rest) {
  const auto cut1 = rest.find('\0');
  const std::string_view open = rest.substr(0, cut1);
  const std::string_view tail = cut1 == std::string_view::npos ? "" : rest.substr(cut1 + 1);
  const auto cut2 = tail.find('\0');
  const std::string_view middle = tail.substr(0, cut2);
  const std::string_view close = cut2 == std::string_view::npos ? "" : tail.substr(cut2 + 1);
  constexpr std::size_t MAX_BODY = 1u << 20;
  const std::size_t room = middle.size() < MAX_BODY ? MAX_BODY - middle.size() : 0;
  std::size_t times = 50000;
  if (!open.empty() || !close.empty()) times = std::min(times, room / (open.size() + close.size()));
  std::string body;
  body.reserve(times * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < times; ++i) body += open;
  body += middle;
  for (std::size_t i = 0; i < times; ++i) body += close;
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string body = (data[0] / 3) % 8 == 1 ? expand(rest) : std::string(rest);
  const orvane::LogFn quiet = [](const std::string&) {};
  switch (data[0] % 3) {
    case 0:
      if (auto cat = orvane::release_index_from_text(body, quiet)) (void)cat->to_json().dump();
      break;
    case 1:
      for (const auto& b : orvane::beta_index_from_text(body, quiet)) (void)b.to_json().dump();
      break;
    default:
      // The application keeps the catalog whole and hands it on: copied and written out.
      if (auto cat = orvane::catalog_from_text(body, quiet)) (void)Json(*cat).dump();
  }
  return 0;
}
