#pragma once
// Bounded JSON reading. Every JSON text the program reads (server answers, files on disk, the
// page's arguments) is checked for its size and nesting depth before it is parsed: a value tens
// of thousands of levels deep exhausts the stack of the code that walks it, and nothing the
// program reads nests more than a handful of levels.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/types.h"

namespace orvane {

// Indexes, manifests and answers nest four or five levels; the page's arguments fewer.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;
// The largest JSON text read: above the index answers (capped lower by the HTTP client), the
// page's log upload (up to 50,000 console lines) and the nRF images written as JSON arrays of
// byte values (about four characters per byte of a 1 MiB flash).
inline constexpr std::size_t JSON_MAX_BYTES = 64u << 20;

struct JsonLimits {
  std::size_t max_bytes = JSON_MAX_BYTES;
  std::size_t max_depth = JSON_MAX_DEPTH;
};

// A text refused before parsing. A JSON reader's exception, so that code handling the parser's
// errors handles the refusal too; its message says what was refused.
class JsonLimitError : public nlohmann::json::exception {
 public:
  explicit JsonLimitError(const std::string& what) : exception(0, what.c_str()) {}
};

// Throws JsonLimitError when `text` is longer than the limit or its arrays and objects nest
// deeper. One pass over the text; a malformed text is left for the parser to reject.
void check_json_limits(std::string_view text, const JsonLimits& limits = {});

// The parsed text after the check. Throws JsonLimitError, or the parser's own exceptions.
template <class J = Json>
J parse_json(std::string_view text, const JsonLimits& limits = {}) {
  check_json_limits(text, limits);
  return J::parse(text);
}

}  // namespace orvane
