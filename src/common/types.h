#pragma once
// Shared vocabulary of every subsystem: JSON values, and the emit/log callbacks that modules
// receive instead of reaching for process-wide state.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane {

using Json = nlohmann::ordered_json;
using JsonArgs = std::vector<Json>;

// Line router (the event channel's log_line).
using LogFn = std::function<void(const std::string& line)>;
// Event sender: event name and its arguments (the event channel's emit).
using EmitFn = std::function<void(const std::string& event, const JsonArgs& args)>;
// Raw script evaluation in the page (the event channel's run_js).
using RunJsFn = std::function<void(const std::string& code)>;

}  // namespace orvane
