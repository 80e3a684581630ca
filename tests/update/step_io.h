#pragma once
// The I/O handed to update steps in tests: the machine's own serial layer and runner, or a runner
// with scripted answers that records what it was asked.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"

namespace orvane::test {

// Real ports (the unplug injection included) and real child processes.
struct RealIo {
  SerialLayer serial;
  RealProcessRunner processes;
  StepContext io{serial, processes};

  RealIo() = default;
  RealIo(const RealIo&) = delete;
  RealIo& operator=(const RealIo&) = delete;
};

// Answers run() from a table keyed by program (argv[0]); a program without an answer cannot be
// started, and neither can any program through start(). Every call is recorded.
class FakeProcessRunner : public ProcessRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    bool capture_stderr = false;
  };

  void answer(const std::string& program, ProcessResult result) {
    std::lock_guard lk(m_);
    answers_[program] = std::move(result);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

  ProcessResult run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds>,
                    bool capture_stderr) override {
    std::lock_guard lk(m_);
    calls_.push_back({argv, capture_stderr});
    auto it = argv.empty() ? answers_.end() : answers_.find(argv[0]);
    if (it == answers_.end()) throw ProcessStartError("no such program (fake runner)");
    return it->second;
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, bool) override {
    std::lock_guard lk(m_);
    calls_.push_back({argv, false});
    throw ProcessStartError("no such program (fake runner)");
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, ProcessResult> answers_;
  std::vector<Call> calls_;
};

}  // namespace orvane::test
