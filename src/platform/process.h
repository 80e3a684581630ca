#pragma once
// Child processes: started directly with their arguments (no shell), output piped, under a time
// limit. On Windows they start without a console window.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed or ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) to completion or until the time limit,
// when it is killed. Throws ProcessStartError when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout,
                          bool capture_stderr = true);

// A running child whose standard output and error are read as they come.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Up to `max` bytes of standard output; nullopt at end of stream. Blocks until data or end.
  virtual std::optional<std::string> read_stdout(std::size_t max) = 0;
  virtual std::optional<std::string> read_stderr(std::size_t max) = 0;
  // Waits for the exit; nullopt when the time ran out first. Exit code, -1 for a signal.
  virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
  virtual int wait() = 0;
  virtual void kill() = 0;
  virtual int pid() const = 0;
};

// Starts argv with both outputs piped (stderr merged into stdout when merge_stderr).
// Throws ProcessStartError when it cannot be started.
std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                            bool merge_stderr = false);

}  // namespace orvane
