#pragma once
// Collects the lines and events the engine reports, from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

namespace orvane::test {

class LogRecorder {
 public:
  LogFn log() {
    return [this](const std::string& line) {
      std::lock_guard lk(m_);
      lines_.push_back(line);
    };
  }
  // Events are recorded among the lines as "EVENT <name> <args as JSON>".
  EmitFn emit() {
    return [this](Event event, const JsonArgs& args) {
      if (!is_page_event(event)) return;  // the step-by-step events have their own test
      std::lock_guard lk(m_);
      lines_.push_back("EVENT " + std::string(event_name(event)) + " " + Json(args).dump());
    };
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // How many times `line` was logged.
  std::size_t count(const std::string& line) const {
    auto l = lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::test
