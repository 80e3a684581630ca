#pragma once
// What the command line shows of the core's events and log lines, in one of three forms:
//   - Terminal: one progress bar per step, redrawn in place; other lines above it;
//   - Plain (output not a terminal): "STEP-1 started", "STEP-1 50%" (each at least 10 % after the
//   last),
//     "STEP-1 done", "STEP-2 skipped", the errors, one per line;
//   - Json: exactly one JSON object per line for every event ({"event":..,"args":[..]}), every
//     log line ({"log":..}) and every result of the command, and nothing else.
// Among several devices (update --all, station) each device has a printer of its own, tagged
// with the device: its JSON objects carry {"device":{"location":..,"serial":..}}, its lines start
// with "[<location>] ", and on a terminal its progress goes to one line per device that the
// station draws (DeviceTag::progress) in place of the bars.
// Observers are called from the core's threads: every write is whole, under one lock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session/event_hub.h"

namespace orvane {

enum class OutputMode { Plain, Terminal, Json };

// The last JSON line of every command: {"result":{"command":..,"outcome":..,"exit":..}}; the
// command is null for a usage error that names none.
Json result_object(const std::string& command, const std::string& outcome, int exit_code);

struct DeviceTag {
  std::string location;
  // Terminal: the device's serial number (once known), step and percent, at every change.
  std::function<void(const std::string& serial, const std::string& step, int percent)> progress;
};

// Every line of `text` prefixed with "[<location>] ".
std::string tag_lines(const std::string& location, const std::string& text);

class HeadlessPrinter : public EventObserver {
 public:
  using Sink = std::function<void(std::string_view)>;

  HeadlessPrinter(OutputMode mode, Sink sink, std::optional<DeviceTag> tag = std::nullopt);

  void on_event(Event event, const JsonArgs& args) override;
  void on_log(const std::string& line) override;

  // A result of the command: `object` in JSON, `text` (one or more lines) otherwise.
  void result(const Json& object, const std::string& text);
  // Ends a progress bar left open.
  void finish();

  OutputMode mode() const { return mode_; }
  // The device's own serial number, once known (from its identification or its label).
  void set_serial(const std::string& serial);
  std::string serial() const;
  // A text of the command as this printer shows it: each line prefixed with the device's place.
  std::string tagged(const std::string& text) const;
  const std::optional<DeviceTag>& tag() const { return tag_; }

 private:
  void write_json(const Json& object);
  // A whole line above an open bar (the bar is drawn again below it).
  void write_line(const std::string& line);
  void draw_bar(const std::string& tail);
  void step_event(Event event, const std::string& name, const Json& arg);

  void progress_locked();

  const OutputMode mode_;
  Sink sink_;
  const std::optional<DeviceTag> tag_;
  mutable std::mutex m_;
  std::string serial_;
  // The step now running and the progress shown for it.
  std::string step_;
  int percent_ = 0;
  int shown_percent_ = 0;  // the last progress printed in plain lines
  bool bar_open_ = false;
};

}  // namespace orvane
