#pragma once
// How far each step of an update is, read from the lines the update writes, as the page reads
// them: "[INFO] Running: STEP-n" and the retry line start a step from 0; the SAMD flasher's page
// bars (write, then verify: half of the step each), the ESP32 flasher's "Writing at", the
// Bluetooth bridge's "[PROGRESS]" lines and the name step's three writes move it. The page's
// reader (ui/progress.js) follows the same grammar; tests/fixtures/step_progress_lines.json holds
// the cases both are checked against.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct StepPercent {
  std::string step;  // "STEP-1".."STEP-5"
  int percent;       // 0-100
};

class StepProgress {
 public:
  // The step and its percentage when the line moves a step to a new value; nothing otherwise.
  std::optional<StepPercent> read(std::string_view line);
  // A percentage counted by the running step's own flasher. From then on it is the step's only
  // source: the text lines written from it come later, in batches, and are not read again.
  std::optional<StepPercent> report(int percent);

 private:
  struct Step {
    int percent = 0;
    bool verifying = false;  // the SAMD flasher's second half
    bool counted = false;    // the flasher reports numbers
  };
  std::optional<StepPercent> restart(int index);
  std::optional<StepPercent> set(int index, int percent);

  std::array<Step, 5> steps_{};
  int running_ = -1;
};

}  // namespace orvane
