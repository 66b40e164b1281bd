// Thread naming and scheduling, all best effort.
#pragma once

namespace platform {

// Names the calling thread (cut to what the system keeps).
void set_thread_name(const char* name);

// Asks for the highest priority the system grants this thread; a refusal is ignored.
void raise_thread_priority_time_critical();

// Above-normal priority for the calling thread alone; a refusal is ignored.
void raise_thread_priority_above_normal();

// Asks for a higher scheduling priority of another process; a refusal is ignored.
void raise_process_priority(int pid);

// Above-normal priority for this process (threads started afterwards inherit
// it); a refusal is ignored.
void raise_own_process_priority();

}  // namespace platform
