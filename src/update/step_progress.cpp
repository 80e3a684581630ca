#include "update/step_progress.h"

#include <algorithm>
#include <charconv>

namespace orvane {
namespace {

// The number just before `at` in `line` (digits only); nothing when there is none.
std::optional<int> number_before(std::string_view line, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
  if (begin == at || at - begin > 3) return std::nullopt;
  int v = 0;
  std::from_chars(line.data() + begin, line.data() + at, v);
  return std::clamp(v, 0, 100);
}

// "P% (a/b pages)" in a SAMD flasher bar.
std::optional<int> page_bar(std::string_view line) {
  const auto pages = line.find(" pages)");
  if (pages == std::string_view::npos) return std::nullopt;
  const auto open = line.rfind("% (", pages);
  if (open == std::string_view::npos) return std::nullopt;
  return number_before(line, open);
}

// "Writing at 0x…… (P %)".
std::optional<int> esp_write(std::string_view body) {
  if (!body.starts_with("Writing at 0x")) return std::nullopt;
  const auto close = body.rfind("%)");
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close;
  if (at > 0 && body[at - 1] == ' ') --at;
  return number_before(body, at);
}

}  // namespace

void StepProgress::start(const std::string& step) {
  step_ = step;
  verifying_ = false;
  percent_ = 0;
}

std::optional<int> StepProgress::set(int percent) {
  percent = std::clamp(percent, 0, 100);
  if (percent == percent_) return std::nullopt;
  percent_ = percent;
  return percent;
}

std::optional<int> StepProgress::read(std::string_view line) {
  const std::string prefix = "[" + step_ + "] ";
  if (step_ == "STEP-1" || step_ == "STEP-3") {
    if (!line.starts_with(prefix)) return std::nullopt;
    const auto body = line.substr(prefix.size());
    if (body.starts_with("Write ") && body.find(" bytes") != std::string_view::npos) {
      verifying_ = false;
    } else if (body.starts_with("Verify ") && body.find(" bytes") != std::string_view::npos) {
      verifying_ = true;
    } else if (const auto pct = page_bar(body)) {
      return set((verifying_ ? 50 : 0) + *pct / 2);
    }
    return std::nullopt;
  }
  if (step_ == "STEP-2") {
    if (!line.starts_with(prefix)) return std::nullopt;
    if (const auto pct = esp_write(line.substr(prefix.size()))) return set(*pct);
    return std::nullopt;
  }
  if (step_ == "STEP-4") {
    for (std::string_view tag : {"[PROGRESS][soft] ", "[PROGRESS][firm] "}) {
      if (!line.starts_with(tag)) continue;
      const auto pct_at = line.find('%', tag.size());
      if (pct_at == std::string_view::npos) return std::nullopt;
      if (const auto pct = number_before(line, pct_at)) return set(*pct);
    }
    return std::nullopt;
  }
  if (step_ == "STEP-5") {
    if (line.starts_with("[SERIALFLASH]: write ")) return set(10);
    if (line.starts_with("[SERIALFLASH] Sending Name ")) return set(35);
    if (line.starts_with("[SERIALFLASH] Sending Serial ")) return set(65);
    if (line.starts_with("[SERIALFLASH] Flash process completed.")) return set(100);
  }
  return std::nullopt;
}

}  // namespace orvane
