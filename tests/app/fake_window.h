/*
 * Stands in for the application window: each action becomes a string passed to the callback given
 * at construction, exists() reports a settable flag, and destroy can be made to throw.
 */
#pragma once
// A window that records what it is asked ("destroy", "minimize", "move", "open <url>").
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/window_control.h"

namespace orvane::test {

class FakeWindow : public WindowControl {
 public:
  explicit FakeWindow(std::function<void(const std::string&)> record)
      : record_(std::move(record)) {}

  bool exists() const override { return exists_; }
  void destroy() override {
    // Throws before recording, so a failing destroy leaves no "destroy" entry.
    if (destroy_throws) throw std::runtime_error("gone");
    record_("destroy");
  }
  void minimize() override { record_("minimize"); }
  void start_system_move(std::function<void(const std::string&)>) override { record_("move"); }
  NativeWindow native_window() const override { return nullptr; }
  void open_url(const std::string& url) override { record_("open " + url); }

  bool exists_ = true;
  bool destroy_throws = false;

 private:
  std::function<void(const std::string&)> record_;
};

}  // namespace orvane::test
