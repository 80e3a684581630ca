/*
 * Appends timestamped records to one file and rotates it by size. A mutex orders the writes, and
 * size_ tracks the bytes in the current file. When the next record would reach max_bytes, the file
 * is shifted into the numbered backups and reopened empty.
 */
#include "session/session_log.h"

#include <ctime>
#include <system_error>

#include "platform/files.h"
#include "platform/this_process.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

fs::path numbered(const fs::path& file, int n) {
  return fs::path(file.string() + "." + std::to_string(n));
}

}  // namespace

SessionLog::SessionLog(fs::path file, Limits limits) : file_(std::move(file)), limits_(limits) {
  out_ = open_append_file(file_);
  std::error_code ec;
  // An unreadable size counts as 0, so the first write does not rotate.
  auto size = fs::file_size(file_, ec);
  size_ = ec ? 0 : size;
}

SessionLog::~SessionLog() {
  if (out_ != nullptr) std::fclose(out_);
}

std::string SessionLog::timestamp_now() {
  const std::tm local = local_time(std::time(nullptr));
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

bool SessionLog::write(const std::string& message) {
  // The record is built before the lock is taken, so formatting the time does not hold it.
  std::string record = timestamp_now() + " " + message + "\n";
  std::lock_guard lk(m_);
  // Rotating an empty file would only push the oldest copy out for nothing.
  if (size_ > 0 && size_ + record.size() >= limits_.max_bytes) {
    // With max_bytes 2'000'000, a file of 1'999'950 bytes and a 60-byte record give 2'000'010,
    // which is at or over the limit, so the file rotates first; a record larger than the limit
    // still goes into an empty file.
    if (!rotate_locked()) return false;
  }
  if (out_ == nullptr) return false;
  std::size_t written = std::fwrite(record.data(), 1, record.size(), out_);
  // Counts only what reached the stream, so after a partial write size_ stays accurate.
  size_ += written;
  return std::fflush(out_) == 0 && written == record.size();
}

// updater.log -> .1 -> .2 ... -> .N; the oldest falls off.
bool SessionLog::rotate_locked() {
  if (out_ != nullptr) {
    std::fclose(out_);
    out_ = nullptr;
  }
  std::error_code ec;
  if (limits_.backups > 0) {
    // With 5 backups: .5 is removed, .4 becomes .5 and so on down to .1 becoming .2, then
    // updater.log becomes .1; errors are ignored, so a missing file does not stop the shift.
    fs::remove(numbered(file_, limits_.backups), ec);
    for (int i = limits_.backups - 1; i >= 1; --i) {
      fs::path from = numbered(file_, i);
      if (fs::exists(from, ec)) fs::rename(from, numbered(file_, i + 1), ec);
    }
    fs::rename(file_, numbered(file_, 1), ec);
  } else {
    // With no backups, the file is simply deleted.
    fs::remove(file_, ec);
  }
  try {
    out_ = open_append_file(file_);
  } catch (const std::system_error&) {
    return false;
  }
  // The size is reset and then read again, because if the rename failed the reopened file still
  // holds data.
  size_ = 0;
  std::error_code sec;
  auto size = fs::file_size(file_, sec);
  if (!sec) size_ = size;
  return true;
}

}  // namespace orvane
