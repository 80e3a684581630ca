/*
 * Turns the update's log lines into a percentage for each of five steps. read trims a line and
 * tries, in order: the "Running" and retry lines, which restart a step from 0; the "[STEP-1]" to
 * "[STEP-3]" flasher lines; the "[PROGRESS]" lines for index 3; and the name step's fixed shares
 * for index 4. Line-derived values go through move, which ignores a step once report has marked it
 * counted. set clamps each value and returns it only when it changes. running_ stays -1 until a
 * step restarts, so report returns nothing before the first one.
 */
#include "update/step_progress.h"

#include <algorithm>

#include "common/text.h"

namespace orvane {
namespace {

constexpr auto npos = std::string_view::npos;

bool digit_char(char c) {
  return c >= '0' && c <= '9';
}

bool word_char(char c) {
  return digit_char(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The index (0-4) of "STEP-<d>" at `at`, for a digit d among `allowed`; -1 otherwise.
int step_at(std::string_view l, std::size_t at, std::string_view allowed = "12345") {
  // Needs "STEP-" plus one digit from `at`, and the digit maps to its index: "STEP-3" gives 2.
  if (l.size() < at + 6 || l.substr(at, 5) != "STEP-") return -1;
  if (allowed.find(l[at + 5]) == npos) return -1;
  return l[at + 5] - '1';
}

// The end of the run of digits that starts at `at`.
std::size_t digits_end(std::string_view l, std::size_t at) {
  while (at < l.size() && digit_char(l[at])) ++at;
  return at;
}

// The value of one to three digits (the whole run), at most 100.
int percent_of(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  // Callers pass at most three digits, so the largest input is 999; "150" is capped to 100.
  return std::min(v, 100);
}

// "<one to three digits>% (<a>/<b> pages)" in `body`, the last such bar when there are several;
// the digits start the body or follow a non-digit.
std::optional<int> page_bar(std::string_view body) {
  // Walks the "% (" matches from the last one backward; at pct 0 there is no earlier match, and
  // pct - 1 would wrap, so the loop ends.
  for (auto pct = body.rfind("% ("); pct != npos;
       pct = pct == 0 ? npos : body.rfind("% (", pct - 1)) {
    std::size_t begin = pct;
    while (begin > 0 && digit_char(body[begin - 1])) --begin;
    // Rejects a "%" with no digit before it, and a run of four or more digits such as "1234% (".
    if (begin == pct || pct - begin > 3) continue;
    std::size_t at = pct + 3;
    std::size_t end = digits_end(body, at);
    if (end == at || end >= body.size() || body[end] != '/') continue;
    at = end + 1;
    end = digits_end(body, at);
    if (end == at || body.substr(end, 7) != " pages)") continue;
    // "45% (103/228 pages)" gives 45.
    return percent_of(body.substr(begin, pct - begin));
  }
  return std::nullopt;
}

// "Writing at 0x<hex>" dots, spaces, then "(<one to three digits>%)" or "(<digits> %)".
std::optional<int> esp_write(std::string_view body) {
  constexpr std::string_view head = "Writing at 0x";
  if (!body.starts_with(head)) return std::nullopt;
  std::size_t at = head.size();
  const auto hex_end = body.find_first_not_of("0123456789abcdefABCDEF", at);
  // An address that runs to the end of the line has no percentage after it.
  if (hex_end == at || hex_end == npos) return std::nullopt;
  at = body.find_first_not_of('.', hex_end);
  if (at != npos) at = body.find_first_not_of(' ', at);
  if (at == npos || body[at] != '(') return std::nullopt;
  const std::size_t end = digits_end(body, at + 1);
  // end - at - 1 is the number of digits after "("; from none up to three are accepted.
  if (end == at + 1 || end - at - 1 > 3) return std::nullopt;
  const auto rest = body.substr(end);
  if (!rest.starts_with("%)") && !rest.starts_with(" %)")) return std::nullopt;
  return percent_of(body.substr(at + 1, end - at - 1));
}

// "[INFO] STEP-<d> transient failure <anything>retry <k>/<r>": the retried step's index or -1.
int retry_step(std::string_view l) {
  constexpr std::string_view head = "[INFO] ";
  constexpr std::string_view middle = " transient failure ";
  if (!l.starts_with(head)) return -1;
  const int index = step_at(l, head.size());
  // The position just past "STEP-<d>", where " transient failure " must start.
  const std::size_t after = head.size() + 6;
  if (index < 0 || l.substr(after, middle.size()) != middle) return -1;
  // From the end: "<r>", "/", "<k>", "retry ".
  std::size_t at = l.size();
  const auto digits_before = [&] {
    const std::size_t end = at;
    while (at > 0 && digit_char(l[at - 1])) --at;
    return at < end;
  };
  // Reads the line from its end: for "... retry 2/3", the first run takes "3", then the "/" is
  // checked, and the second run leaves `at` before "2".
  if (!digits_before() || at == 0 || l[--at] != '/' || !digits_before()) return -1;
  constexpr std::string_view retry = "retry ";
  // Keeps "retry " after the middle text, so the two cannot overlap.
  if (at < after + middle.size() + retry.size()) return -1;
  return l.substr(at - retry.size(), retry.size()) == retry ? index : -1;
}

// The name step's lines, each a fixed share of it.
std::optional<int> serial_write(std::string_view l) {
  if (l.starts_with("[SERIALFLASH]: write ")) return 10;
  if (l.starts_with("[SERIALFLASH] Sending Name ")) return 35;
  if (l.starts_with("[SERIALFLASH] Sending Serial ")) return 65;
  if (l.starts_with("[SERIALFLASH] Flash process completed.")) return 100;
  return std::nullopt;
}

std::string step_name(int index) {
  return "STEP-" + std::to_string(index + 1);
}

}  // namespace

std::optional<StepPercent> StepProgress::restart(int index) {
  running_ = index;
  // A step still at 0 restarts silently; the reset also clears verifying and counted.
  const bool moved = steps_[index].percent != 0;
  steps_[index] = Step{};
  if (!moved) return std::nullopt;
  return StepPercent{step_name(index), 0};
}

std::optional<StepPercent> StepProgress::set(int index, int percent) {
  percent = std::clamp(percent, 0, 100);
  // A bar redrawn at the same value yields nothing, so no duplicate percentages are reported.
  if (steps_[index].percent == percent) return std::nullopt;
  steps_[index].percent = percent;
  return StepPercent{step_name(index), percent};
}

std::optional<StepPercent> StepProgress::report(int percent) {
  if (running_ < 0) return std::nullopt;
  steps_[running_].counted = true;
  return set(running_, percent);
}

std::optional<StepPercent> StepProgress::read(std::string_view line) {
  const std::string_view l = trim_view(line);
  // A step's own numbers outrank the lines written from them.
  const auto move = [this](int index, int percent) -> std::optional<StepPercent> {
    if (steps_[index].counted) return std::nullopt;
    return set(index, percent);
  };

  constexpr std::string_view running = "[INFO] Running: ";
  if (l.starts_with(running)) {
    const int index = step_at(l, running.size());
    const std::size_t after = running.size() + 6;
    // The digit must end a word: "STEP-1" and "STEP-1 x" match, while "STEP-12" and "STEP-1a" do
    // not.
    if (index >= 0 && (after == l.size() || !word_char(l[after]))) return restart(index);
    return std::nullopt;
  }
  if (const int index = retry_step(l); index >= 0) return restart(index);

  if (l.starts_with("[")) {
    // "[STEP-1] ", "[STEP-2] ", "[STEP-3] ": the flashers' own lines.
    const int index = step_at(l, 1, "123");
    // "[STEP-n" fills positions 0 to 6, so "] " must follow at 7.
    if (index >= 0 && l.substr(7, 2) == "] ") {
      const std::string_view body = l.substr(9);
      // Index 1 is STEP-2, the ESP32 flasher, which has no page bars.
      if (index == 1) {
        if (const auto pct = esp_write(body)) return move(index, *pct);
        return std::nullopt;
      }
      for (const std::string_view phase : {"Write ", "Verify "}) {
        if (!body.starts_with(phase)) continue;
        const std::size_t end = digits_end(body, phase.size());
        if (end > phase.size() && body.substr(end, 6) == " bytes") {
          // A "Write <n> bytes" or "Verify <n> bytes" header picks the half that the following
          // bars fill.
          steps_[index].verifying = phase == "Verify ";
          return std::nullopt;
        }
      }
      if (const auto pct = page_bar(body)) {
        // A verify bar at 60% gives 50 + 30 = 80.
        return move(index, (steps_[index].verifying ? 50 : 0) + *pct / 2);
      }
      return std::nullopt;
    }
  }
  for (const std::string_view tag : {"[PROGRESS][soft] ", "[PROGRESS][firm] "}) {
    if (!l.starts_with(tag)) continue;
    const std::size_t end = digits_end(l, tag.size());
    if (end == tag.size() || end - tag.size() > 3 || end >= l.size() || l[end] != '%') {
      return std::nullopt;
    }
    // Both [PROGRESS] tags move index 3, which is STEP-4.
    return move(3, percent_of(l.substr(tag.size(), end - tag.size())));
  }
  // The name step is index 4 (STEP-5): 10, 35, 65 and 100 for its four lines.
  if (const auto pct = serial_write(l)) return move(4, *pct);
  return std::nullopt;
}

}  // namespace orvane
