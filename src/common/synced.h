#pragma once
// A value read and replaced whole under its own lock, for shared fields that are not
// trivially atomic (strings, optionals, callbacks).
#include <mutex>
#include <utility>

namespace orvane {

template <class T>
class Synced {
 public:
  Synced() = default;
  explicit Synced(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  // Replaces the value and returns the previous one, in one step.
  T exchange(T v) {
    std::lock_guard lk(m_);
    std::swap(v_, v);
    return v;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace orvane
