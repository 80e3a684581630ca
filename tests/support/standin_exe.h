#pragma once
// Stand-in programs for the Windows build's tests, where a stand-in must be a real program: a
// copy of tests/fixtures/standin_tool.cpp (orvane_standin.exe) named as the program it stands
// in for, doing the steps it is given whatever its arguments.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.h"

namespace orvane::test {

// Writes DIR/NAME.exe doing `steps` (those of standin_tool.cpp; "calls", FILE records each run's
// arguments) and returns its path. A later call for the same name replaces the steps. With a
// `variant`, the steps are those of a run given that argument (NAME.VARIANT.steps).
std::filesystem::path make_standin(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<std::string>& steps,
                                   const std::string& variant = "");

// The real runner, with a program named without a folder (tasklist, pgrep) taken from `dir`:
// Windows looks in its own folders before PATH, where a stand-in would go on Linux.
class StandInRunner final : public ProcessRunner {
 public:
  explicit StandInRunner(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::milliseconds> timeout,
                    bool capture_stderr) override {
    return real_.run(mapped(argv), timeout, capture_stderr);
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      bool merge_stderr) override {
    return real_.start(mapped(argv), merge_stderr);
  }

 private:
  std::vector<std::string> mapped(std::vector<std::string> argv) const {
    if (!argv.empty() && argv[0].find_first_of("/\\") == std::string::npos)
      argv[0] = (dir_ / (argv[0] + ".exe")).string();
    return argv;
  }
  std::filesystem::path dir_;
  RealProcessRunner real_;
};

}  // namespace orvane::test
