// A short tour of the collection: each library built so far does one visible thing.
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelto/atomic/lockpool.hpp"
#include "kelto/chrono/chrono.hpp"
#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/polymorphic_allocator.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"
#include "kelto/random/random_device.hpp"
#include "kelto/stacktrace/frame.hpp"
#include "kelto/timer/timer.hpp"

namespace {

void tour_lock_pool() {
  using kelto::atomics::detail::lockpool;
  long total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&total] {
      for (int i = 0; i < 10000; ++i) {
        lockpool::scoped_lock lock(&total);
        ++total;
      }
    });
  }
  for (auto& w : workers) w.join();
  lockpool::thread_fence();
  std::printf("atomic:    4 threads added 10000 each under the lock for &total: total = %ld\n",
              total);
}

void tour_clocks() {
  const auto start = kelto::chrono::steady_clock::now();
  const std::time_t now =
      kelto::chrono::system_clock::to_time_t(kelto::chrono::system_clock::now());
  std::printf("chrono:    %.24s UTC, read in %lld ns of the steady clock\n",
              std::asctime(std::gmtime(&now)),
              static_cast<long long>((kelto::chrono::steady_clock::now() - start).count()));
}

void tour_heap() {
  namespace kc = kelto::container;
  void* block = kc::vemalloc_malloc(100);
  std::printf(
      "heap:      vemalloc_malloc(100) gave a block of %zu usable bytes (chunk %zu); footprint %zu "
      "bytes\n",
      kc::vemalloc_size(block), kc::vemalloc_chunksize(block), kc::vemalloc_footprint());
  kc::vemalloc_free(block);
}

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

void tour_random() {
  kelto::random::random_device device;
  const unsigned first = device();
  const unsigned second = device();
  std::printf("random:    %u and %u from the system's cryptographic provider (entropy %.1f)\n",
              first, second, device.entropy());
}

[[gnu::noinline]] void tour_stack() {
  const void* frames[16];
  const std::size_t n = kelto::stacktrace::detail::this_thread_frames::collect(frames, 16, 0);
  std::printf("stack:     %zu frames from here to the start of the program:\n", n);
  std::fputs(kelto::stacktrace::detail::to_string(
                 reinterpret_cast<const kelto::stacktrace::frame*>(frames), n)
                 .c_str(),
             stdout);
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
  return 0;
}
