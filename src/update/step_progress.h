#pragma once
// How far the running step is, read from the lines its flasher writes: the SAMD flasher's page
// bars (write, then verify: half of the step each), the ESP32 flasher's "Writing at", the
// Bluetooth bridge's "[PROGRESS]" lines and the name step's three writes.
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class StepProgress {
 public:
  // A new step begins ("STEP-1".."STEP-5"); its progress is 0.
  void start(const std::string& step);
  // The step's percentage (0-100) when the line moves it to a new value; nothing otherwise.
  std::optional<int> read(std::string_view line);

 private:
  std::optional<int> set(int percent);
  std::string step_;
  bool verifying_ = false;
  int percent_ = 0;
};

}  // namespace orvane
