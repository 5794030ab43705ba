// Random bytes from the kernel's generator: through the vDSO's getrandom where the kernel offers it
// (Linux 6.11 and later), through the getrandom system call elsewhere. Both read the same kernel
// generator; the vDSO form runs it in user space on a per-thread state the kernel owns the contents
// of (wiped on fork, reseeded when the kernel reseeds), so nothing is buffered here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::platform {

// Fills buffer with length bytes; 0 on success, otherwise the errno of the failure. Interrupted
// calls are retried; every other failure is reported as the system call reports it.
int system_random(unsigned char* buffer, std::size_t length) noexcept;

// What the vDSO path looks like in this process, for tests and benchmarks.
struct system_random_info {
  bool vdso_offered;            // the vDSO exports a usable getrandom
  std::size_t state_size;       // bytes each thread's state takes in its page
  std::size_t states_per_page;  // states carved from one mapped page
  std::size_t pages_mapped;     // pages mapped for states so far (kept for reuse)
  std::size_t states_in_use;    // states held by live threads
  bool this_thread_has_state;   // the calling thread draws through its own state
};
system_random_info system_random_inspect() noexcept;

// Test hook: while set, every draw takes the system call (the vDSO path is not touched).
void system_random_force_system_call(bool force) noexcept;

}  // namespace kelto::platform
