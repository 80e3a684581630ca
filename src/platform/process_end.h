#pragma once
// The end of a run of a child process, the same on every system once its output is read: a
// child past its deadline is killed and waited for, and its status is the result's.
#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/process.h"

namespace orvane {

// Child: wait() -> std::optional<int> (the exit status), wait_for(milliseconds) -> the status or
// none when the time ran out, kill().
template <class Child>
ProcessResult end_of_run(Child& child, ProcessResult res,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::milliseconds;
  if (res.timed_out) {
    child.wait();
    res.exit_code = -1;
    return res;
  }
  std::optional<int> code;
  if (deadline) {
    code = child.wait_for(
        std::max(milliseconds(0),
                 std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now())));
  } else {
    code = child.wait();
  }
  if (!code) {
    child.kill();
    child.wait();
    res.timed_out = true;
    res.exit_code = -1;
    return res;
  }
  res.exit_code = *code;
  return res;
}

}  // namespace orvane
