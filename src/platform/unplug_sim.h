#pragma once
// The unplug injection: a USB disconnection faked at a named moment of an update, to exercise
// the engine's reactions to a lost device without pulling the cable. It is off unless
// ORVANE_UNPLUG_AT names a trigger point. Once it fires, the device's port is gone from every
// port listing the program makes and every read and write on it fails with ENXIO, for the rest
// of the process. A device that comes back under another path is visible and usable again.
//
// It sits in the serial layer: list_serial_ports() filters through it and open_serial_port()
// hands out ports whose reads and writes it checks, so every module (and an in-process flasher)
// that lists or opens ports through the layer is reached. Outside tools that open the port
// themselves only see it through the listings made around them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "platform/serial_port.h"

namespace orvane {

inline constexpr const char* UNPLUG_AT_ENV = "ORVANE_UNPLUG_AT";
inline constexpr const char* UNPLUG_AFTER_ENV = "ORVANE_UNPLUG_AFTER_S";
inline constexpr double UNPLUG_DEFAULT_DELAY_S = 2.0;
inline constexpr std::chrono::milliseconds UNPLUG_SEARCH_LIMIT{5000};
inline constexpr std::chrono::milliseconds UNPLUG_SEARCH_POLL{100};

// The delay of ORVANE_UNPLUG_AFTER_S in seconds: 2.0 when absent. Throws std::invalid_argument
// for anything but a finite, non-negative decimal number (blanks around it are allowed).
double unplug_delay_seconds(const std::optional<std::string>& text);
// A delay as the messages show it: the shortest exact form with at least one decimal ("2.0",
// "0.5", "0.25").
std::string unplug_delay_text(double seconds);

struct UnplugOptions {
  // How long the unplug thread looks for a target when none is chosen yet, and how often.
  std::chrono::milliseconds search_limit = UNPLUG_SEARCH_LIMIT;
  std::chrono::milliseconds search_poll = UNPLUG_SEARCH_POLL;
  // Waits out the delay between the trigger and the unplug (null: sleeps it).
  std::function<void(std::chrono::duration<double>)> pause;
  // Where the messages go, one call each (null: standard output).
  ConsoleFn console;
};

class UnplugSim {
 public:
  using Options = UnplugOptions;

  // `real_list` is the layer's own listing, which the filter wraps.
  explicit UnplugSim(std::function<std::vector<PortInfo>()> real_list, Options options = {});

  // Replaces the options, or only where the messages go; only before the first trigger.
  void set_options(Options options);
  void set_console(ConsoleFn console);

  // With `at` set (a trigger point), installs the filter and the checks (a second time changes
  // nothing) and says so on standard output. Without it does nothing.
  void enable(const std::optional<std::string>& at);
  bool installed() const;

  // The hook of a trigger point. Does nothing unless `at` equals `label` exactly and the unplug
  // has not fired yet. Otherwise reads the delay from `after_s` (throws std::invalid_argument
  // when it is not a decimal number: the step that reached the point fails), says it is armed,
  // and starts a background unplug thread; returns at once. Each arming starts its own thread;
  // only the first to finish unplugs anything.
  void trigger(const std::string& label, const std::optional<std::string>& at,
               const std::optional<std::string>& after_s);

  // The real listing, without the target once unplugged (when installed).
  std::vector<PortInfo> list() const;
  // Whether reads and writes on `path` fail: installed, unplugged, and `path` is the target.
  bool hides(const std::string& path) const;
  // The port itself when not installed; otherwise the port with its reads and writes checked.
  std::unique_ptr<SerialPort> guard(std::unique_ptr<SerialPort> port) const;

  bool unplugged() const;
  std::optional<std::string> target() const;
  // Waits until the unplug fired / no unplug thread is running; false when the time ran out.
  bool wait_unplugged(std::chrono::milliseconds timeout) const;
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process-wide injection, over the serial layer's own listing (list_real_serial_ports).
UnplugSim& unplug_sim();

// At start, before any port is listed or opened: enables the process-wide injection when
// ORVANE_UNPLUG_AT is set and not empty; its messages then go to `console` when one is given.
void enable_if_requested(const ConsoleFn& console = {});

// The process-wide hook with ORVANE_UNPLUG_AT and ORVANE_UNPLUG_AFTER_S (empty counts as unset).
void unplug_trigger_when(const std::string& label);

}  // namespace orvane
