#pragma once
// Records what a device module tells the page, in one ordered list: "log:<line>",
// "<event> <json args>" (or "<event>" without arguments) and "js:<script>"; tests may add their
// own "tag:..." items. Tests wait on it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

namespace orvane::test {

class EventRecorder {
 public:
  static constexpr std::chrono::milliseconds WAIT{10000};  // failure guard only

  EmitFn emit() {
    return [this](Event e, const JsonArgs& args) {
      const std::string event(event_name(e));
      add(args.empty() ? event : event + " " + Json(args).dump());
    };
  }
  LogFn log() {
    return [this](const std::string& line) { add("log:" + line); };
  }

  void add(std::string item) {
    {
      std::lock_guard lk(m_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  std::vector<std::string> items() const {
    std::lock_guard lk(m_);
    return items_;
  }
  // Items that are events: not tagged "log:", "js:" or any other "tag:" of the test.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& i : items()) {
      if (i.substr(0, i.find(' ')).find(':') == std::string::npos) out.push_back(i);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(m_);
    items_.clear();
  }
  std::size_t count(const std::string& item) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count(items_.begin(), items_.end(), item));
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(),
                      [&](const std::string& i) { return i.rfind(prefix, 0) == 0; }));
  }
  // Position of the first item equal to `item`, or -1.
  long index_of(const std::string& item) const {
    std::lock_guard lk(m_);
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<long>(it - items_.begin());
  }

  // True once `item` has been recorded `n` times.
  bool wait_for(const std::string& item, std::size_t n = 1,
                std::chrono::milliseconds timeout = WAIT) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<std::size_t>(std::count(items_.begin(), items_.end(), item)) >= n;
    });
  }
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = WAIT) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return pred(items_); });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace orvane::test
