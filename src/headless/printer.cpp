#include "headless/printer.h"

#include <algorithm>

#include "common/text.h"

namespace orvane {
namespace {

constexpr int BAR_WIDTH = 30;

std::string text_arg(const JsonArgs& args, std::size_t i) {
  if (i >= args.size()) return "";
  return args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
}

std::string field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An error line of the log the plain forms show. A step's failure is shown from its event.
bool shown_error(std::string_view line) {
  if (line.starts_with("[ERROR] STEP-") && line.find(" failed: ") != std::string_view::npos)
    return false;
  return line.starts_with("[ERROR]") || line.starts_with("❌");
}

}  // namespace

Json result_object(const std::string& command, const std::string& outcome, int exit_code) {
  return {{"result",
           {{"command", command.empty() ? Json(nullptr) : Json(command)},
            {"outcome", outcome},
            {"exit", exit_code}}}};
}

HeadlessPrinter::HeadlessPrinter(OutputMode mode, Sink sink)
    : mode_(mode), sink_(std::move(sink)) {}

void HeadlessPrinter::write_json(const Json& object) {
  // Invalid UTF-8 from a device is replaced rather than breaking the line.
  sink_(object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void HeadlessPrinter::draw_bar(const std::string& tail) {
  const int filled = std::clamp(percent_, 0, 100) * BAR_WIDTH / 100;
  sink_("\r\033[2K" + step_ + " [" + std::string(filled, '#') +
        std::string(BAR_WIDTH - filled, '.') + "] " + tail);
  bar_open_ = true;
}

void HeadlessPrinter::write_line(const std::string& line) {
  if (mode_ == OutputMode::Terminal && bar_open_) {
    sink_("\r\033[2K" + line + "\n");
    draw_bar(std::to_string(percent_) + "%");
    return;
  }
  sink_(line + "\n");
}

void HeadlessPrinter::step_event(Event event, const std::string& name, const Json& arg) {
  const bool terminal = mode_ == OutputMode::Terminal;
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
        sink_(name + " started\n");
      }
      break;
    case Event::StepProgress: {
      const Json& p = arg.is_object() && arg.contains("percent") ? arg["percent"] : Json();
      if (!p.is_number()) break;
      percent_ = std::clamp(p.get<int>(), 0, 100);
      if (terminal) {
        if (name == step_) draw_bar(std::to_string(percent_) + "%");
      } else if (percent_ >= shown_percent_ + 10) {
        shown_percent_ = percent_;
        sink_(name + " " + std::to_string(percent_) + "%\n");
      }
      break;
    }
    case Event::StepDone:
      if (terminal) {
        step_ = name;
        percent_ = 100;
        draw_bar("done");
        close_bar();
      } else {
        sink_(name + " done\n");
      }
      break;
    case Event::StepSkipped:
      if (terminal && bar_open_ && name == step_) {
        sink_("\r\033[2K" + name + " skipped\n");  // in place of its empty bar
        bar_open_ = false;
        break;
      }
      close_bar();
      sink_(name + " skipped\n");
      break;
    case Event::StepFailed:
      if (terminal && bar_open_ && name == step_) {
        draw_bar("failed");
        close_bar();
      }
      sink_(name + " failed: " + field(arg, "error") + "\n");
      break;
    default:
      break;
  }
}

void HeadlessPrinter::on_event(Event event, const JsonArgs& args) {
  std::lock_guard lk(m_);
  if (mode_ == OutputMode::Json) {
    write_json({{"event", event_name(event)}, {"args", Json(args)}});
    return;
  }
  const Json first = args.empty() ? Json() : args[0];
  switch (event) {
    case Event::DeviceFound:
      write_line("Device " + text_arg(args, 0) + " (" + text_arg(args, 1) + ")");
      break;
    case Event::DeviceInfo:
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
  if (bar_open_) sink_("\n");
  bar_open_ = false;
}

}  // namespace orvane
