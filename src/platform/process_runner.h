#pragma once
// What a module receives to start child processes, so a test can script the answers of the
// outside programs it runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvane {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // As run_process and start_process (the same arguments, all given).
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds> timeout,
                            bool capture_stderr) = 0;
  virtual std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                              bool merge_stderr) = 0;
};

// The machine's own processes.
class RealProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::milliseconds> timeout,
                    bool capture_stderr) override {
    return run_process(argv, timeout, capture_stderr);
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      bool merge_stderr) override {
    return start_process(argv, merge_stderr);
  }
};

}  // namespace orvane
