#pragma once
// Shared vocabulary of every subsystem: JSON values, and the emit/log callbacks that modules
// receive instead of reaching for process-wide state.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/events.h"

namespace orvane {

using Json = nlohmann::ordered_json;
using JsonArgs = std::vector<Json>;

// A log line for every front-end (and the session log).
using LogFn = std::function<void(const std::string& line)>;
// An event for every front-end, with its arguments.
using EmitFn = std::function<void(Event event, const JsonArgs& args)>;
// Raw script evaluation in the page (the page adapter's run_js).
using RunJsFn = std::function<void(const std::string& code)>;
// A console note (common/console.h).
using ConsoleFn = std::function<void(const std::string& line)>;

}  // namespace orvane
