// A short tour of the collection: each library does one visible thing and prints one line that
// says what it shows. Only public names are used; the guides in docs/ say more about each.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelto/atomic/address_lock.hpp"
#include "kelto/chrono/chrono.hpp"
#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/polymorphic_allocator.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"
#include "kelto/random/random_device.hpp"
#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/timer/timer.hpp"

namespace {

// A plain counter kept exact by the lock the pool keys on its address.
void tour_lock_pool() {
  long total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&total] {
      for (int i = 0; i < 10000; ++i) {
        kelto::atomics::address_lock lock(&total);
        ++total;
      }
    });
  }
  for (auto& w : workers) w.join();
  kelto::atomics::thread_fence();
  std::printf(
      "atomic:    4 threads added 10000 each to a plain long under address_lock: total = %ld "
      "(40000: no update was lost)\n",
      total);
}

// The wall clock as a calendar time, and how long reading it took on the steady clock.
void tour_clocks() {
  const auto start = kelto::chrono::steady_clock::now();
  const std::time_t now =
      kelto::chrono::system_clock::to_time_t(kelto::chrono::system_clock::now());
  std::printf("chrono:    %.24s UTC, read in %lld ns of the steady clock\n",
              std::asctime(std::gmtime(&now)),
              static_cast<long long>((kelto::chrono::steady_clock::now() - start).count()));
}

// The heap rounds a request up to its chunk size; the footprint is what it holds from the system.
void tour_heap() {
  namespace kc = kelto::container;
  void* block = kc::vemalloc_malloc(100);
  std::printf(
      "heap:      vemalloc_malloc(100) gave a block of %zu usable bytes (chunk %zu); footprint %zu "
      "bytes\n",
      kc::vemalloc_size(block), kc::vemalloc_chunksize(block), kc::vemalloc_footprint());
  kc::vemalloc_free(block);
}

// Containers on the memory resources: a pool of fixed-size blocks, and an arena that starts in
// a buffer on the stack and continues in the pool once the buffer is full.
void tour_resources() {
  namespace kp = kelto::container::pmr;
  kp::unsynchronized_pool_resource pool;  // pools of 16..4096-byte blocks
  std::vector<int, kp::polymorphic_allocator<int>> numbers(&pool);
  for (int i = 0; i < 1000; ++i) numbers.push_back(i);
  char buffer[1024];
  kp::monotonic_buffer_resource arena(buffer, sizeof buffer,
                                      &pool);  // the caller's buffer first, then the pool
  using text = std::basic_string<char, std::char_traits<char>, kp::polymorphic_allocator<char>>;
  std::map<int, text, std::less<int>, kp::polymorphic_allocator<std::pair<const int, text>>> names(
      &arena);
  names.emplace(1, "one, a string long enough to need memory of its own");
  names.emplace(2, "two, carved from the same arena as the map's nodes");
  std::printf(
      "pmr:       a vector of %zu ints in a pool, a map of %zu strings in an arena over it\n",
      numbers.size(), names.size());
}

// entropy() is a constant 10 that the device reports for every provider without asking it; it
// says nothing measured about the values, which come straight from the provider.
void tour_random() {
  kelto::random::random_device device;
  const unsigned first = device();
  const unsigned second = device();
  std::printf(
      "random:    %u and %u from the system's cryptographic provider (entropy() = %.1f, a fixed "
      "estimate, not a measurement)\n",
      first, second, device.entropy());
}

// Frame 0 is tour_stack itself; each line is the frame's address and the module it lies in.
[[gnu::noinline]] void tour_stack() {
  const kelto::stacktrace::stacktrace trace(0, 16);
  std::printf("stack:     %zu frames from here to the start of the program:\n", trace.size());
  std::cout << trace << std::flush;
}

}  // namespace

int main() {
  // Reports when main returns: the whole tour's wall, user and system time.
  kelto::timer::auto_cpu_timer whole_run(
      3, "timer:     the tour took %ws wall, %us user + %ss system (%p% CPU)\n");
  std::printf("kelto tour\n");
  tour_clocks();
  tour_heap();
  tour_resources();
  tour_random();
  tour_stack();
  tour_lock_pool();
  std::printf("more:      docs/index.md has a guide per library and what each call costs\n");
  return 0;
}
