#pragma once
// A page that records every script it is given, and readers of what its dispatcher received.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "platform/page_host.h"

namespace orvane::test {

inline constexpr auto GUARD = std::chrono::seconds(10);  // failure guard only

// Records every script; detects two evaluations overlapping.
class FakePage : public PageHost {
 public:
  bool exists() const override { return true; }
  bool eval_js(const std::string& code) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();
    {
      std::lock_guard lk(m_);
      scripts_.push_back(code);
    }
    cv_.notify_all();
    inside_.fetch_sub(1);
    return accept_.load();
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lk(m_);
    return scripts_;
  }
  void clear() {
    std::lock_guard lk(m_);
    scripts_.clear();
  }
  // Waits until `count` scripts containing `needle` were recorded.
  bool wait_for(const std::string& needle, std::size_t count = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, GUARD, [&] { return matching(needle) >= count; });
  }
  std::size_t matching(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& s : scripts_) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lk(m_);
    return matching(needle);
  }
  std::atomic<bool> accept_{true};
  std::atomic<bool> overlapped_{false};

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::atomic<int> inside_{0};
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the page's dispatcher receives, in order: a batch of console lines counts as one
// "log-line <text>" item per line, an event as "<name> <JSON arguments>", a raw script as itself.
inline const std::string BATCH_HEAD = "for (const l of [";
inline const std::string BATCH_TAIL = "]) window.__dispatch(\"log-line\", l)";
inline const std::string DISPATCH_HEAD = "window.__dispatch(";

inline bool is_batch(const std::string& s) {
  return s.starts_with(BATCH_HEAD) && s.ends_with(BATCH_TAIL);
}

inline std::vector<std::string> dispatched(const std::vector<std::string>& scripts) {
  std::vector<std::string> out;
  for (const std::string& s : scripts) {
    if (is_batch(s)) {
      const std::string list =
          s.substr(BATCH_HEAD.size() - 1, s.size() - BATCH_HEAD.size() - BATCH_TAIL.size() + 2);
      for (const Json& line : Json::parse(list))
        out.push_back("log-line " + line.get<std::string>());
    } else if (s.starts_with(DISPATCH_HEAD) && s.ends_with(")")) {
      Json args = Json::parse(
          "[" + s.substr(DISPATCH_HEAD.size(), s.size() - DISPATCH_HEAD.size() - 1) + "]");
      std::string item = args.at(0).get<std::string>();
      args.erase(args.begin());
      if (!args.empty()) item += " " + args.dump();
      out.push_back(item);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

inline std::size_t batch_size(const std::string& script) {
  return is_batch(script) ? dispatched({script}).size() : 0;
}

inline const std::string START_CLICK = "document.getElementById('startBtn').click()";
inline const std::string CONNECT_CLICK = "document.getElementById('connectBtn').click()";

}  // namespace orvane::test
