#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstring>

namespace platform {

void set_thread_name(const char* name) {
  char cut[16];  // the kernel keeps 15 characters
  std::strncpy(cut, name, sizeof(cut) - 1);
  cut[sizeof(cut) - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), cut);
}

void raise_thread_priority_time_critical() {
  sched_param param{};
  param.sched_priority = ::sched_get_priority_min(SCHED_RR);
  if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) != 0) {
    // Without real-time rights, a lower nice value for this thread alone.
    ::setpriority(PRIO_PROCESS, 0, -10);
  }
}

// On Linux a nice value set through the thread's own id applies to that thread only.
void raise_thread_priority_above_normal() {
  ::setpriority(PRIO_PROCESS, 0, -5);
}

void raise_process_priority(int pid) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -5);
}

void raise_own_process_priority() {
  ::setpriority(PRIO_PROCESS, 0, -2);
}

}  // namespace platform
