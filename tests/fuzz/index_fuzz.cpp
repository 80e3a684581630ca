// The three index readers on arbitrary answer bodies: the first byte picks the reader, and
// whether the rest is first repeated to about 100 KB, so that a few bytes such as "[" or
// {"versions":[ reach the nesting of a hostile index, tens of thousands of levels deep.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/catalogs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] / 3) % 2 == 1 && !body.empty()) {
    const std::string piece = body;
    while (body.size() < 100000) body += piece;
  }
  const orvane::LogFn quiet = [](const std::string&) {};
  switch (data[0] % 3) {
    case 0:
      if (auto cat = orvane::release_index_from_text(body, quiet)) (void)cat->to_json().dump();
      break;
    case 1:
      for (const auto& b : orvane::beta_index_from_text(body, quiet)) (void)b.to_json().dump();
      break;
    default:
      (void)orvane::catalog_from_text(body, quiet);
  }
  return 0;
}
