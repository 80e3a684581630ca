#pragma once
// Stand-in programs for the Windows build's tests, where a stand-in must be a real program: a
// copy of tests/fixtures/standin_tool.cpp (orvane_standin.exe) named as the program it stands
// in for, doing the steps it is given whatever its arguments.
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::test {

// Writes DIR/NAME.exe doing `steps` (those of standin_tool.cpp; "calls", FILE records each run's
// arguments) and returns its path. A later call for the same name replaces the steps. With a
// `variant`, the steps are those of a run given that argument (NAME.VARIANT.steps).
std::filesystem::path make_standin(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<std::string>& steps,
                                   const std::string& variant = "");

}  // namespace orvane::test
