/*
 * Refuses JSON text before parsing when it is too long or nested too deep, in one pass over its
 * characters that skips over string contents.
 */
#include "common/json_limits.h"

namespace orvane {

void check_json_limits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    throw JsonLimitError("JSON text of " + std::to_string(text.size()) +
                         " bytes refused: the limit is " + std::to_string(limits.max_bytes));
  // Brackets inside strings do not count; an escape hides the character after it.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Checked at each opener, so "[[[" with max_depth 2 throws at the third bracket without
      // reading further.
      if (++depth > limits.max_depth)
        throw JsonLimitError("JSON nested deeper than " + std::to_string(limits.max_depth) +
                             " levels refused");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers with no opener are ignored instead of taking depth below zero; the parser rejects
      // such text later.
      --depth;
    }
  }
}

}  // namespace orvane
