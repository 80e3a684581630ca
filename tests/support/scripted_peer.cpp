/*
 * A background thread reads the master side of the pseudo-terminal in short slices, appends every
 * byte to received_, cuts complete lines out of partial_, and answers each line. m_ guards all
 * recorded state and the fixed answers, and cv_ wakes wait_for_line and wait_for_bytes after each
 * chunk. close() sets stop_ and closes the pty so the thread ends; the destructor calls it.
 * thread_ is the last member, so the thread starts only after every other member has been built.
 */
#include "support/scripted_peer.h"

#include <algorithm>

namespace orvane::test {
namespace {
// How often the peer's thread looks at its stop flag while nothing arrives.
constexpr std::chrono::milliseconds READ_SLICE{50};
}  // namespace

ScriptedPeer::ScriptedPeer(Responder respond)
    : respond_(std::move(respond)), thread_([this] { run(); }) {}

ScriptedPeer::~ScriptedPeer() {
  close();
}

void ScriptedPeer::on_line(const std::string& line, std::string reply) {
  std::lock_guard lk(m_);
  // A later call for the same line replaces the earlier reply.
  fixed_[line] = std::move(reply);
}

void ScriptedPeer::send(std::string_view bytes) {
  pty_.write(bytes);
}

std::string ScriptedPeer::received() const {
  std::lock_guard lk(m_);
  return received_;
}

std::vector<std::string> ScriptedPeer::lines() const {
  std::lock_guard lk(m_);
  return lines_;
}

bool ScriptedPeer::wait_for_line(const std::string& line, std::chrono::milliseconds timeout,
                                 std::size_t count) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] {
    // Matches are counted over all lines so far, so a count of 2 needs two separate receptions of
    // the line.
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
  });
}

bool ScriptedPeer::wait_for_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

void ScriptedPeer::close() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  pty_.close();  // wakes the thread's pending read
  // Join is skipped when close runs on the peer's own thread (from a responder), where joining
  // would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScriptedPeer::run() {
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (stop_) return;
    }
    // A nullopt ends the thread; an empty result only loops back to check stop_.
    auto data = pty_.read(4096, READ_SLICE);
    if (!data) return;
    if (data->empty()) continue;
    std::vector<std::string> complete;
    {
      std::lock_guard lk(m_);
      received_ += *data;
      partial_ += *data;
      std::size_t lf;
      while ((lf = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, lf);
        partial_.erase(0, lf + 1);
        // e.g. "#?\r\n" yields the line "#?", and a bare "\n" yields an empty line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
        complete.push_back(std::move(line));
      }
    }
    // Waiters are woken before any reply goes out, so they see the line even when no answer
    // follows.
    cv_.notify_all();
    for (const auto& line : complete) {
      std::string reply;
      {
        std::lock_guard lk(m_);
        if (auto it = fixed_.find(line); it != fixed_.end()) reply = it->second;
      }
      // The fixed reply is looked up under the lock, but the responder and the write run after the
      // lock is released; an empty fixed reply falls through to the responder.
      if (reply.empty() && respond_) reply = respond_(line);
      if (!reply.empty()) pty_.write(reply);
    }
  }
}

}  // namespace orvane::test
