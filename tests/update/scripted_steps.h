#pragma once
// Update steps whose every operation is recorded and then does what the test scripted for it.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "update/update_sequence.h"

namespace orvane::test {

class ScriptedSteps : public UpdateSteps {
 public:
  struct Call {
    std::string op;                 // "boot", "resolve", "bossac", "esp32", "nrf" or "serial"
    std::vector<std::string> args;  // as handed; a port resolution: port, label, first pid
    int n = 0;                      // earlier calls of the same operation
    // The operation and its arguments, e.g. "bossac /boot1 /fw/app.bin STEP-3".
    std::string text() const {
      std::string t = op;
      for (const auto& a : args) t += " " + a;
      return t;
    }
  };
  // Runs after the call was recorded; it may log, throw or wait.
  using Action = std::function<void(const Call& call, const StepContext& io, const LogFn& log)>;
  // The port a bootloader entry or a port resolution returns.
  using PortRule = std::function<std::string(const Call& call)>;

  // `action` runs for every call whose text begins with `prefix`, in the order they were added.
  // Script before the run starts.
  void on(const std::string& prefix, Action action) {
    actions_.emplace_back(prefix, std::move(action));
  }
  // Default: the port the call was handed.
  void ports(PortRule rule) { ports_ = std::move(rule); }

  // Every call's text, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  // Forgets the calls made so far (their count goes on).
  void clear_calls() {
    std::lock_guard lk(m_);
    calls_.clear();
  }

  std::string trigger_bootloader(const StepContext& io, const std::string& port,
                                 const LogFn& log) override {
    const Call c = call(io, log, "boot", {port});
    return ports_ ? ports_(c) : port;
  }
  std::string resolve_port(const StepContext& io, const std::string& port,
                           const PortTargets& targets, const LogFn& log,
                           const std::string& label) override {
    const Call c = call(io, log, "resolve", {port, label, targets.empty() ? "" : targets[0].pid});
    return ports_ ? ports_(c) : port;
  }
  void bossac(const StepContext& io, const std::string& port, const std::string& image,
              const std::string& label, const LogFn& log) override {
    call(io, log, "bossac", {port, image, label});
  }
  void esp32_flash(const StepContext& io, const std::string& port, const std::string& image,
                   const std::string& label, const LogFn& log) override {
    call(io, log, "esp32", {port, image, label});
  }
  void flash_nrf(const StepContext& io, const std::string& port, const std::string& nrffirm,
                 const std::string& nrfsoft, const LogFn& log) override {
    call(io, log, "nrf", {port, nrffirm, nrfsoft});
  }
  void flash_serial(const StepContext& io, const std::string& device_sn,
                    const std::string& device_name, const LogFn& log) override {
    call(io, log, "serial", {device_sn, device_name});
  }

 private:
  Call call(const StepContext& io, const LogFn& log, std::string op,
            std::vector<std::string> args) {
    Call c{std::move(op), std::move(args)};
    {
      std::lock_guard lk(m_);
      c.n = counts_[c.op]++;
      calls_.push_back(c.text());
    }
    const std::string text = c.text();
    for (const auto& [prefix, action] : actions_) {
      if (text.rfind(prefix, 0) == 0) action(c, io, log);
    }
    return c;
  }

  std::vector<std::pair<std::string, Action>> actions_;
  PortRule ports_;
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::map<std::string, int> counts_;
};

}  // namespace orvane::test
