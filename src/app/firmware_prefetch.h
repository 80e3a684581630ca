#pragma once
// The firmware indexes read at start run on a thread of their own, so that the window opens at
// once whatever the server does. Until they are in, the page's firmware commands and the boot
// wait for them: what they see is what they saw when the indexes were read before the window.
#include <functional>

#include "common/gate.h"
#include "firmware/picker.h"

namespace orvane {

// Runs `prefetch` on a detached thread (it must not keep the process alive) and sets `done`
// when it ends, however it ends.
void start_prefetch(std::function<void()> prefetch, Gate& done);

// The page's firmware commands, each answered once `prefetched` is set. The mode label and the
// picker's presence do not depend on the indexes and answer at once: the page's handshake
// asks for the label, and the boot waits for the handshake.
class AfterPrefetch : public FirmwareCommands {
 public:
  AfterPrefetch(FirmwareCommands& inner, const Gate& prefetched)
      : inner_(inner), prefetched_(prefetched) {}

  std::string firmware_button_label() const override { return inner_.firmware_button_label(); }
  bool firmware_ui_enabled() override { return inner_.firmware_ui_enabled(); }
  Json firmware_options(bool include_dev) override;
  bool select_firmware_version(const std::optional<std::string>& version) override;
  bool select_firmware_beta(const std::string& name) override;
  std::string firmware_notice() override;
  bool select_firmware_debug_folder() override;

 private:
  FirmwareCommands& inner_;
  const Gate& prefetched_;
};

}  // namespace orvane
