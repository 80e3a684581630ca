#pragma once
// Linux programs that tests start: the local update server and the openssl command. On Linux
// they are plain child processes. The Windows build's tests run under Wine, which starts a Linux
// program itself when asked to start one (tests/support/host_run.sh carries its output and end
// over a socket), so the same tests run there against the same server.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// Whether this is the Windows build running under Wine.
bool under_wine();

// `p` as a Linux program sees it (under Wine: the Linux path of a Windows one).
std::string host_path(const std::filesystem::path& p);

class HostProcess {
 public:
  // argv[0] and every path among the arguments are Linux paths (host_path). Throws when the
  // program cannot be started.
  explicit HostProcess(const std::vector<std::string>& argv);
  // Kills the program when it still runs, and waits for its end.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Up to `max` bytes of its output (standard output and error together); nullopt at the end.
  std::optional<std::string> read(std::size_t max);
  // Reads its output to the end (kept in `rest`) and returns its exit status (-1: killed).
  int wait(std::string* rest = nullptr);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::test
