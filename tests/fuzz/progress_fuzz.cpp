// The reader of the update's progress lines on arbitrary lines (the input cut at line feeds):
// a step it names is one of the five, a percentage is 0 to 100, and the same line read twice in
// a row moves nothing the second time. A flasher's own number is kept within 0 to 100 as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/step_progress.h"

namespace {

void check(const std::optional<orvane::StepPercent>& p) {
  if (!p) return;
  if (p->percent < 0 || p->percent > 100) std::abort();
  if (p->step.size() != 6 || !p->step.starts_with("STEP-") || p->step[5] < '1' || p->step[5] > '5')
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  orvane::StepProgress reader;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with("#")) {
      // "#<byte>": a number from the running step's flasher, from -128 to 127.
      if (line.size() > 1) check(reader.report(static_cast<signed char>(line[1])));
      continue;
    }
    check(reader.read(line));
    if (reader.read(line)) std::abort();
  }
  return 0;
}
