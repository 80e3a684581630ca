#pragma once
// A file descriptor that several threads use at once and that any thread may close: waits on it
// also watch a self-pipe, so close() and cancel() wake a thread blocked in poll() at once, and
// close() only releases the descriptor after every user has left (no use of a reused number).
// Internal to the POSIX platform files.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::posix {

// "[Errno N] <system reason>", the form in which system errors reach messages.
std::string errno_text(int err);

class WakeableFd {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { ready, timeout, cancelled, closed };

  // Takes ownership of `fd`. Throws std::system_error when the wake pipe cannot be made.
  explicit WakeableFd(int fd);
  ~WakeableFd();
  WakeableFd(const WakeableFd&) = delete;
  WakeableFd& operator=(const WakeableFd&) = delete;

  // Keeps the descriptor open while held.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : owner_(o.owner_), gen_(o.gen_) { o.owner_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    int fd() const;
    // The cancel generation when the lease was taken: a later cancel() ends its waits.
    std::uint64_t generation() const { return gen_; }

   private:
    friend class WakeableFd;
    Lease(WakeableFd* o, std::uint64_t gen) : owner_(o), gen_(gen) {}
    WakeableFd* owner_;
    std::uint64_t gen_;
  };

  // nullopt once close() has begun.
  std::optional<Lease> lease();
  bool is_open() const;

  // Waits for `events` on the descriptor until `deadline` (none: no limit). A cancellable wait
  // also ends when cancel() is called after the lease was taken. `revents` gets poll's answer.
  Wait wait(const Lease& lease, short events, std::optional<Clock::time_point> deadline,
            bool cancellable, short* revents = nullptr);

  // Ends the cancellable waits of the leases taken so far.
  void cancel();
  // Idempotent; wakes every waiter, waits for all leases to go, then closes the descriptor.
  void close();

 private:
  void release();
  void drain_wake_locked();

  int fd_;
  int wake_r_ = -1;
  int wake_w_ = -1;
  mutable std::mutex m_;
  std::condition_variable cv_;
  int users_ = 0;
  int waiters_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::uint64_t gen_ = 0;
};

}  // namespace orvane::posix
