// The three index readers on arbitrary answer bodies: the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/catalogs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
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
