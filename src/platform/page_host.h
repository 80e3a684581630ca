#pragma once
// The page side of the event channel: the window that evaluates scripts. The real one is the
// web-view window; tests record the scripts.
#include <string>

namespace orvane {

class PageHost {
 public:
  virtual ~PageHost() = default;
  // True while the window exists (it may be gone after close or before creation).
  virtual bool exists() const = 0;
  // Hands one script to the page, in call order. False when it could not be evaluated
  // (window gone, page not loaded).
  virtual bool eval_js(const std::string& code) = 0;
};

}  // namespace orvane
