#pragma once
// A lock that lives exactly as long as the process holding it: the system drops it when the
// holder ends, however it ends (a SIGKILL included). Another process tells by it whether the
// writer of a file it reads is still there.
#include <filesystem>

namespace orvane {

class LifeLock {
 public:
  // Creates `file` when missing and holds it locked. Throws std::system_error naming the file
  // when it cannot, or when another holder has it.
  explicit LifeLock(std::filesystem::path file);
  // Removes the file and lets the lock go.
  ~LifeLock();
  LifeLock(const LifeLock&) = delete;
  LifeLock& operator=(const LifeLock&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  int fd_ = -1;             // POSIX
  void* handle_ = nullptr;  // Windows
};

// Whether a live process holds `file` as a LifeLock; false when the file does not exist. Throws
// std::system_error naming the file when it cannot tell.
bool life_lock_held(const std::filesystem::path& file);

}  // namespace orvane
