#pragma once
// The rotating session log (logs/updater.log): one record per line, "%Y-%m-%d %H:%M:%S" local
// time, one blank, the message. The writer serialises records so one is never split by another.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace orvane {

struct SessionLogLimits {
  std::uintmax_t max_bytes = 2'000'000;  // rotate before a record would reach this size
  int backups = 5;                       // updater.log.1 (newest) .. updater.log.5 (oldest)
};

class SessionLog {
 public:
  using Limits = SessionLogLimits;

  // Opens (appending) `file`, creating nothing but the file; throws std::system_error on failure.
  explicit SessionLog(std::filesystem::path file, Limits limits = {});
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Writes one record stamped with the local time now. False when it could not be written.
  bool write(const std::string& message);

  const std::filesystem::path& file() const { return file_; }

  // "YYYY-MM-DD HH:MM:SS" in local time.
  static std::string timestamp_now();

 private:
  bool rotate_locked();

  const std::filesystem::path file_;
  const Limits limits_;
  std::mutex m_;
  std::FILE* out_ = nullptr;
  std::uintmax_t size_ = 0;
};

}  // namespace orvane
