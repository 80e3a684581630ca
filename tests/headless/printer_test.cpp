// The three output forms of the command line.
#include "headless/printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace orvane {
namespace {

// Collects everything a printer sends; `sink()` captures `this`, so the `Output` must outlive
// every printer holding that sink.
struct Output {
  std::string text;
  HeadlessPrinter::Sink sink() {
    return [this](std::string_view s) { text += s; };
  }
  // Splits on '\n' only: a trailing newline adds no empty element, and '\r' redraws stay inside
  // their line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

Json step(const std::string& name) {
  return {{"name", name}};
}
Json progress(const std::string& name, int percent) {
  return {{"name", name}, {"percent", percent}};
}

// A short update as the core tells it: lines and events mixed.
void play_update(HeadlessPrinter& p) {
  // Mixes log lines with events the way an update reports them. This includes log lines that
  // repeat a failure already carried by an event, so each mode's filtering can be checked.
  p.on_event(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
  p.on_log("[INFO] Running: STEP-1");
  p.on_event(Event::StepStarted, {step("STEP-1")});
  p.on_event(Event::StepSkipped, {step("STEP-1")});
  p.on_event(Event::StepStarted, {step("STEP-3")});
  // In plain mode a percentage is printed only once it is at least 10 above the last one printed,
  // giving 10, 20, 35, 50 and 99. 100 is not printed; the step's "done" line follows instead.
  for (int pct : {3, 9, 10, 14, 19, 20, 35, 50, 51, 99, 100})
    p.on_event(Event::StepProgress, {progress("STEP-3", pct)});
  p.on_log("[ERROR] bossac said no");
  p.on_event(Event::StepDone, {step("STEP-3")});
  p.on_event(Event::StepStarted, {step("STEP-4")});
  p.on_log("[ERROR] STEP-4 failed: port gone");
  p.on_event(Event::StepFailed, {Json{{"name", "STEP-4"}, {"error", "port gone"}}});
  p.on_log("❌ Update failed. Please check the logs and try again.");
  p.on_log("[ERROR UPDATE FAILED]");
  p.on_event(Event::UpdateResult, {Json{{"failed", true}}});
}

TEST(HeadlessPrinter, PlainLinesShowStepsProgressTenPercentApartAndErrors) {
  Output out;
  HeadlessPrinter p(OutputMode::Plain, out.sink());
  play_update(p);
  // `[INFO]` lines, the log copy of the STEP-4 failure and the closing "[ERROR UPDATE FAILED]"
  // marker are dropped. `StepFailed` prints "failed: <error>", and `UpdateResult` prints nothing.
  const std::vector<std::string> expected = {
      "Device /dev/ttyACM0 (normal)",
      "STEP-1 started",
      "STEP-1 skipped",
      "STEP-3 started",
      "STEP-3 10%",
      "STEP-3 20%",
      "STEP-3 35%",
      "STEP-3 50%",
      "STEP-3 99%",
      "[ERROR] bossac said no",
      "STEP-3 done",
      "STEP-4 started",
      "STEP-4 failed: port gone",
      "❌ Update failed. Please check the logs and try again.",
  };
  EXPECT_EQ(out.lines(), expected);
  EXPECT_EQ(out.text.find('\r'), std::string::npos);
}

TEST(HeadlessPrinter, JsonIsOneObjectPerLineForEveryEventAndLogLine) {
  Output out;
  HeadlessPrinter p(OutputMode::Json, out.sink());
  play_update(p);
  // Invalid UTF-8 and an embedded newline must each still come out as exactly one parseable line.
  p.on_log("bad utf-8: \xff\xfe");  // a device's bytes must not break the line
  p.on_log("two\nlines");
  p.result({{"result", {{"exit", 4}}}}, "ignored in JSON");
  const auto lines = out.lines();
  // 27 = 19 events + 7 logs + 1 result. The events are 1 device, 4 step starts/skips/done, 11
  // progress, 1 failure, 1 result and 1 more start. Every progress value appears, so JSON is not
  // throttled like plain.
  ASSERT_EQ(lines.size(), 27u);
  int events = 0;
  int logs = 0;
  for (const auto& l : lines) {
    const Json j = Json::parse(l);  // throws on anything but one object
    ASSERT_TRUE(j.is_object()) << l;
    if (j.contains("event")) {
      ++events;
      EXPECT_TRUE(j["args"].is_array()) << l;
    }
    if (j.contains("log")) ++logs;
  }
  EXPECT_EQ(events, 19);
  EXPECT_EQ(logs, 7);
  // Index 4 is the STEP-3 start, after device, log, STEP-1 start and STEP-1 skip. Event names are
  // kebab-case, and `args` is always the array of arguments.
  EXPECT_EQ(Json::parse(lines[4]),
            (Json{{"event", "step-started"}, {"args", {{{"name", "STEP-3"}}}}}));
  EXPECT_EQ(Json::parse(lines.back()), (Json{{"result", {{"exit", 4}}}}));
}

TEST(HeadlessPrinter, TerminalRedrawsOneBarPerStepInPlace) {
  Output out;
  HeadlessPrinter p(OutputMode::Terminal, out.sink());
  play_update(p);
  // Needed so the last bar or state line ends with a newline, which the final check requires.
  p.finish();
  // Each finished step leaves one line: its full bar and "done", or its state.
  std::vector<std::string> finals;
  for (const auto& l : out.lines()) {
    // A line's final state is the text after its last '\r', with the 4-byte clear-line escape
    // "\033[2K" removed.
    std::string last = l.substr(l.rfind('\r') + 1);
    if (last.starts_with("\033[2K")) last = last.substr(4);
    finals.push_back(last);
  }
  // A full bar is 30 characters, so 50% draws 15 '#' and 15 '.'.
  const std::string bar_done = "STEP-3 [" + std::string(30, '#') + "] done";
  EXPECT_NE(std::find(finals.begin(), finals.end(), bar_done), finals.end()) << out.text;
  EXPECT_NE(std::find(finals.begin(), finals.end(), "STEP-1 skipped"), finals.end());
  EXPECT_EQ(std::count_if(finals.begin(), finals.end(),
                          [](const std::string& l) { return l.starts_with("STEP-1 ["); }),
            0)
      << "a skipped step left its bar";
  EXPECT_NE(std::find(finals.begin(), finals.end(), "STEP-4 failed: port gone"), finals.end());
  // The progress redraws in place: the 50 % bar is drawn on the same line as the others.
  EXPECT_NE(
      out.text.find("\r\033[2KSTEP-3 [" + std::string(15, '#') + std::string(15, '.') + "] 50%"),
      std::string::npos);
  // An error line printed during the step goes above the bar, which is drawn again below it.
  EXPECT_NE(out.text.find("\r\033[2K[ERROR] bossac said no\n\r\033[2KSTEP-3 ["), std::string::npos);
  EXPECT_EQ(out.text.back(), '\n');
}

// Among several devices: each object says whose it is, each line starts with its place, and on
// a terminal the device's progress goes to its own line instead of a bar.
TEST(HeadlessPrinter, ADevicesOutputSaysWhichDeviceItIs) {
  Output json;
  // With a tag, every JSON object gets a `device` field holding the location and a serial that
  // stays null until `DeviceInfo` supplies its `id`.
  HeadlessPrinter j(OutputMode::Json, json.sink(), DeviceTag{"1-1.2", {}});
  j.on_event(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
  j.on_event(Event::DeviceInfo, {Json{{"id", "VKTN-0042"}, {"name", "N"}}});
  // A `device` object already in the result is merged with location and serial rather than
  // replaced.
  j.result({{"device", {{"port", "/dev/ttyACM0"}, {"verdict", "up-to-date"}}}}, "");
  j.result(result_object("station", "up-to-date", 0), "");
  const auto lines = json.lines();
  ASSERT_EQ(lines.size(), 4u);
  const Json none = {{"location", "1-1.2"}, {"serial", nullptr}};
  const Json known = {{"location", "1-1.2"}, {"serial", "VKTN-0042"}};
  EXPECT_EQ(Json::parse(lines[0])["device"], none);
  EXPECT_EQ(Json::parse(lines[1])["device"], known);
  EXPECT_EQ(Json::parse(lines[2])["device"], (Json{{"port", "/dev/ttyACM0"},
                                                   {"verdict", "up-to-date"},
                                                   {"location", "1-1.2"},
                                                   {"serial", "VKTN-0042"}}));
  EXPECT_EQ(Json::parse(lines[3]),
            (Json{{"device", known},
                  {"result", {{"command", "station"}, {"outcome", "up-to-date"}, {"exit", 0}}}}));

  Output plain;
  // In plain mode every line is prefixed with "[location] ", including each line of a multi-line
  // result text.
  HeadlessPrinter p(OutputMode::Plain, plain.sink(), DeviceTag{"1-1.2", {}});
  play_update(p);
  p.result({}, "Port  /dev/ttyACM0\nVerdict  up to date");
  for (const auto& l : plain.lines()) EXPECT_TRUE(l.starts_with("[1-1.2] ")) << l;
  EXPECT_EQ(plain.lines().back(), "[1-1.2] Verdict  up to date");

  Output terminal;
  std::vector<std::string> shown;
  // With a progress callback, the terminal printer sends percentages to it instead of drawing
  // bars. No '\r' and no '%' reach the text, and step lines are printed like plain ones.
  HeadlessPrinter t(
      OutputMode::Terminal, terminal.sink(),
      DeviceTag{"1-1.2", [&](const std::string& serial, const std::string& step, int percent) {
                  shown.push_back(serial + " " + step + " " + std::to_string(percent));
                }});
  // Gives the callback a serial before any `DeviceInfo` event arrives.
  t.set_serial("VKTN-0042");
  play_update(t);
  EXPECT_EQ(terminal.text.find('\r'), std::string::npos);  // the station draws the device lines
  for (const auto& l : terminal.lines()) EXPECT_TRUE(l.starts_with("[1-1.2] ")) << l;
  EXPECT_NE(terminal.text.find("[1-1.2] STEP-3 done\n"), std::string::npos);
  EXPECT_EQ(terminal.text.find("%"), std::string::npos) << terminal.text;
  ASSERT_FALSE(shown.empty());
  // The callback receives percentages plain mode would skip, such as 51.
  EXPECT_NE(std::find(shown.begin(), shown.end(), "VKTN-0042 STEP-3 51"), shown.end());
  // Starting a step reports 0, and nothing after STEP-4's start reports progress again.
  EXPECT_EQ(shown.back(), "VKTN-0042 STEP-4 0");
}

}  // namespace
}  // namespace orvane
