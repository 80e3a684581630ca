#include "app/firmware_prefetch.h"

#include <thread>
#include <utility>

namespace orvane {

void start_prefetch(std::function<void()> prefetch, Gate& done) {
  // Detached: a slow server must not hold the process when the window closes, and `done` tells
  // its end to whoever waits.
  std::thread([prefetch = std::move(prefetch), &done] {
    struct SetOnExit {
      Gate& gate;
      ~SetOnExit() { gate.set(); }
    } set_on_exit{done};
    if (prefetch) prefetch();
  }).detach();
}

Json AfterPrefetch::firmware_options(bool include_dev) {
  prefetched_.wait();
  return inner_.firmware_options(include_dev);
}

bool AfterPrefetch::select_firmware_version(const std::optional<std::string>& version) {
  prefetched_.wait();
  return inner_.select_firmware_version(version);
}

bool AfterPrefetch::select_firmware_beta(const std::string& name) {
  prefetched_.wait();
  return inner_.select_firmware_beta(name);
}

std::string AfterPrefetch::firmware_notice() {
  prefetched_.wait();
  return inner_.firmware_notice();
}

bool AfterPrefetch::select_firmware_debug_folder() {
  prefetched_.wait();
  return inner_.select_firmware_debug_folder();
}

}  // namespace orvane
