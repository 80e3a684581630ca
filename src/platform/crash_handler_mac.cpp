#include <mach/mach.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>

#include "platform/crash_handler_posix.h"

namespace orvane::crash_detail {

long current_thread_id() {
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
}

int dump_request_signal() {
  // macOS has no real-time signals; the program uses this one for nothing else.
  return SIGUSR2;
}

int signal_other_threads(int sig, long) {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  if (::task_threads(::mach_task_self(), &threads, &count) != KERN_SUCCESS) return -1;
  const pthread_t self = ::pthread_self();
  int asked = 0;
  for (mach_msg_type_number_t i = 0; i < count; ++i) {
    // A thread that is no POSIX thread (none is started by the program) cannot be asked.
    const pthread_t peer = ::pthread_from_mach_thread_np(threads[i]);
    if (peer != nullptr && !::pthread_equal(peer, self) && ::pthread_kill(peer, sig) == 0) ++asked;
    ::mach_port_deallocate(::mach_task_self(), threads[i]);
  }
  ::vm_deallocate(::mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                  count * sizeof(thread_act_t));
  return asked;
}

}  // namespace orvane::crash_detail
