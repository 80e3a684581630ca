/*
 * Turns the core's events and log lines into one of three outputs: redrawn progress bars, plain
 * lines, or one JSON object per line. Every public method that writes takes m_ and then calls the
 * private helpers, which assume the lock is held. step_ and percent_ follow the running step.
 * bar_open_ records that the cursor sits on an unterminated bar line, which write_line, close_bar
 * and finish must redraw or end. With a DeviceTag, JSON gains a device object and lines gain a
 * location prefix. On a terminal, progress goes to the tag's callback instead of bars.
 */
#include "headless/printer.h"

#include <algorithm>

#include "common/text.h"

namespace orvane {
namespace {

constexpr int BAR_WIDTH = 30;

// An index past the end gives "", and a non-string is written as its JSON text, so 5 becomes "5".
std::string text_arg(const JsonArgs& args, std::size_t i) {
  if (i >= args.size()) return "";
  return args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
}

// Gives "" when `object` is not an object or lacks `key`; a numeric id 12 gives "12".
std::string field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An error line of the log the plain forms show. A step's failure is shown from its event.
bool shown_error(std::string_view line) {
  // For example "[ERROR] STEP-2 failed: timeout" gives false, while "[ERROR] no reply" gives true.
  if (line.starts_with("[ERROR] STEP-") && line.find(" failed: ") != std::string_view::npos)
    return false;
  return line.starts_with("[ERROR]") || line.starts_with("❌");
}

}  // namespace

// An empty command is written as JSON null.
Json result_object(const std::string& command, const std::string& outcome, int exit_code) {
  return {{"result",
           {{"command", command.empty() ? Json(nullptr) : Json(command)},
            {"outcome", outcome},
            {"exit", exit_code}}}};
}

HeadlessPrinter::HeadlessPrinter(OutputMode mode, Sink sink, std::optional<DeviceTag> tag)
    : mode_(mode), sink_(std::move(sink)), tag_(std::move(tag)) {}

void HeadlessPrinter::set_serial(const std::string& serial) {
  std::lock_guard lk(m_);
  serial_ = serial;
  progress_locked();
}

std::string HeadlessPrinter::serial() const {
  std::lock_guard lk(m_);
  return serial_;
}

// When no newline is left, substr up to npos takes the rest; "a\nb" at A1 gives "[A1] a\n[A1] b",
// and a trailing newline leaves a last "[A1] " line with nothing after it.
std::string tag_lines(const std::string& location, const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out += "[" + location + "] " + text.substr(start, end - start);
    if (end == std::string::npos) return out;
    out += "\n";
    start = end + 1;
  }
}

std::string HeadlessPrinter::tagged(const std::string& text) const {
  return tag_ ? tag_lines(tag_->location, text) : text;
}

// Caller holds m_; serial_ is still empty before the identification or a label sets it.
void HeadlessPrinter::progress_locked() {
  if (tag_ && tag_->progress && mode_ == OutputMode::Terminal)
    tag_->progress(serial_, step_, percent_);
}

void HeadlessPrinter::write_json(const Json& given) {
  Json object = given;
  if (tag_) {
    const Json location = tag_->location;
    // An unknown serial number is written as null rather than "".
    const Json serial = serial_.empty() ? Json(nullptr) : Json(serial_);
    // The identification report is already the "device": the place goes inside it.
    if (object.contains("device") && object["device"].is_object()) {
      object["device"]["location"] = location;
      object["device"]["serial"] = serial;
    } else {
      // First, so that a reader sees whose the line is before what it says.
      Json first = {{"device", {{"location", location}, {"serial", serial}}}};
      for (auto& [key, value] : object.items()) first[key] = std::move(value);
      object = std::move(first);
    }
  }
  // Invalid UTF-8 from a device is replaced rather than breaking the line.
  sink_(object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void HeadlessPrinter::draw_bar(const std::string& tail) {
  // At 50 % this gives 50*30/100 = 15 '#' and 15 '.'; "\r\033[2K" returns to column 0 and erases
  // the line, and no newline follows, so the bar stays open.
  const int filled = std::clamp(percent_, 0, 100) * BAR_WIDTH / 100;
  sink_("\r\033[2K" + step_ + " [" + std::string(filled, '#') +
        std::string(BAR_WIDTH - filled, '.') + "] " + tail);
  bar_open_ = true;
}

void HeadlessPrinter::write_line(const std::string& line) {
  // The bar line is erased, the line is written in its place, and the bar is drawn again below it;
  // bars are drawn only by untagged printers, so no prefix is needed here.
  if (mode_ == OutputMode::Terminal && bar_open_) {
    sink_("\r\033[2K" + line + "\n");
    draw_bar(std::to_string(percent_) + "%");
    return;
  }
  sink_(tagged(line) + "\n");
}

void HeadlessPrinter::step_event(Event event, const std::string& name, const Json& arg) {
  // Events of a step other than the current one are ignored, except StepStarted, which makes its
  // step the current one; the callback always receives the new state last.
  if (tag_ && mode_ == OutputMode::Terminal) {
    // The device's line shows the step and its progress; its ends are lines above.
    if (event == Event::StepStarted) step_ = name;
    if (name != step_) return;
    const Json& p = arg.is_object() && arg.contains("percent") ? arg["percent"] : Json();
    if (event == Event::StepStarted) percent_ = 0;
    if (event == Event::StepProgress && p.is_number()) percent_ = std::clamp(p.get<int>(), 0, 100);
    if (event == Event::StepDone) percent_ = 100;
    if (event == Event::StepSkipped) write_line(name + " skipped");
    if (event == Event::StepDone) write_line(name + " done");
    if (event == Event::StepFailed) write_line(name + " failed: " + field(arg, "error"));
    progress_locked();
    return;
  }
  const bool terminal = mode_ == OutputMode::Terminal;
  // Ends the bar line with a newline so the next output starts on a line of its own.
  auto close_bar = [&] {
    if (bar_open_) sink_("\n");
    bar_open_ = false;
  };
  switch (event) {
    case Event::StepStarted:
      close_bar();
      step_ = name;
      percent_ = 0;
      shown_percent_ = 0;
      if (terminal) {
        draw_bar("0%");
      } else {
        write_line(name + " started");
      }
      break;
    case Event::StepProgress: {
      const Json& p = arg.is_object() && arg.contains("percent") ? arg["percent"] : Json();
      if (!p.is_number()) break;
      percent_ = std::clamp(p.get<int>(), 0, 100);
      if (terminal) {
        // Progress of a step that is not the current one updates percent_ but draws nothing.
        if (name == step_) draw_bar(std::to_string(percent_) + "%");
      } else if (percent_ >= shown_percent_ + 10) {
        shown_percent_ = percent_;
        write_line(name + " " + std::to_string(percent_) + "%");
      }
      break;
    }
    case Event::StepDone:
      // A full bar ending in "done" is drawn and closed, even when no start of this step was seen.
      if (terminal) {
        step_ = name;
        percent_ = 100;
        draw_bar("done");
        close_bar();
      } else {
        write_line(name + " done");
      }
      break;
    case Event::StepSkipped:
      // A skipped step with its own open bar takes that line's place; any other open bar is closed
      // first.
      if (terminal && bar_open_ && name == step_) {
        sink_("\r\033[2K" + name + " skipped\n");  // in place of its empty bar
        bar_open_ = false;
        break;
      }
      close_bar();
      write_line(name + " skipped");
      break;
    case Event::StepFailed:
      // The step's own bar is finished with "failed" before the error line goes below it.
      if (terminal && bar_open_ && name == step_) {
        draw_bar("failed");
        close_bar();
      }
      write_line(name + " failed: " + field(arg, "error"));
      break;
    default:
      break;
  }
}

void HeadlessPrinter::on_event(Event event, const JsonArgs& args) {
  std::lock_guard lk(m_);
  // Missing arguments give null, on which field() returns "".
  const Json first = args.empty() ? Json() : args[0];
  if (mode_ == OutputMode::Json) {
    // The serial number is known from the identification on.
    if (event == Event::DeviceInfo && !field(first, "id").empty()) serial_ = field(first, "id");
    write_json({{"event", event_name(event)}, {"args", Json(args)}});
    return;
  }
  switch (event) {
    case Event::DeviceFound:
      write_line("Device " + text_arg(args, 0) + " (" + text_arg(args, 1) + ")");
      break;
    case Event::DeviceInfo:
      if (const std::string id = field(first, "id"); !id.empty()) {
        serial_ = id;
        progress_locked();
      }
      write_line("Serial number " + field(first, "id") + ", name " + field(first, "name") +
                 ", firmware " + field(first, "version"));
      break;
    case Event::DeviceInfoWifi:
      write_line("WiFi module " + text_arg(args, 0));
      break;
    case Event::DeviceInfoBle:
      write_line("BLE module " + text_arg(args, 0));
      break;
    case Event::StepStarted:
    case Event::StepProgress:
    case Event::StepDone:
    case Event::StepSkipped:
    case Event::StepFailed:
      step_event(event, field(first, "name"), first);
      break;
    default:
      break;  // verdicts and results: the command prints its own summary
  }
}

void HeadlessPrinter::on_log(const std::string& line) {
  std::lock_guard lk(m_);
  if (mode_ == OutputMode::Json) {
    write_json({{"log", line}});
    return;
  }
  // Trimmed, and dropped unless shown_error keeps it.
  const std::string shown = trim(line);
  if (shown_error(shown)) write_line(shown);
}

void HeadlessPrinter::result(const Json& object, const std::string& text) {
  std::lock_guard lk(m_);
  if (mode_ == OutputMode::Json) {
    write_json(object);
  } else {
    write_line(text);
  }
}

void HeadlessPrinter::finish() {
  std::lock_guard lk(m_);
  // The newline ends an open bar so that whatever is written next starts on a fresh line.
  if (bar_open_) sink_("\n");
  bar_open_ = false;
}

}  // namespace orvane
