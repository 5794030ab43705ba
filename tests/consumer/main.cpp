// Uses each installed library once and exits 0 when every result is as expected.
#include <cstdio>
#include <string>

#include "kelto/atomic/lockpool.hpp"
#include "kelto/chrono/chrono.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"
#include "kelto/random/random_device.hpp"
#include "kelto/stacktrace/frame.hpp"
#include "kelto/stacktrace/symbols.hpp"
#include "kelto/system/error_code.hpp"
#include "kelto/timer/timer.hpp"
#include "loaded_libraries.hpp"

int main() {
  int failures = 0;
  // Counts a failure instead of stopping, so one run reports on every library.
  auto check = [&failures](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    failures += ok ? 0 : 1;
  };

  long counter = 0;
  {
    // The inner block releases the lock before the fence and the check.
    kelto::atomics::detail::lockpool::scoped_lock lock(&counter);
    ++counter;
  }
  kelto::atomics::detail::lockpool::thread_fence();
  check(counter == 1, "atomic: lock pool serialises a counter");

  kelto::system::error_code ec;
  check(ec.value() == 0 && !kelto::system::system_category().message(2).empty(),
        "system: the system category has texts");

  const auto t0 = kelto::chrono::steady_clock::now();
  const auto t1 = kelto::chrono::steady_clock::now();
  // Two readings may fall in the same tick, so equal times are accepted.
  check(t1 >= t0, "chrono: the steady clock does not go back");

  kelto::timer::cpu_timer timer;
  timer.stop();
  check(timer.is_stopped() && timer.elapsed().wall >= 0,
        "timer: a stopped cpu_timer keeps its times");

  kelto::random::random_device device;
  unsigned values = 0;
  // A single draw may rightly be 0; the OR of eight stays 0 only if all of them are.
  for (int i = 0; i < 8; ++i) values |= device();
  check(values != 0, "random: the device gives values");

  const void* frames[8];
  const std::size_t n = kelto::stacktrace::detail::this_thread_frames::collect(frames, 8, 0);
  // n > 0 is tested first because frames is uninitialised: frames[0] may be read only once collect
  // has stored something.
  check(n > 0 && !kelto::stacktrace::to_string(kelto::stacktrace::frame(frames[0])).empty(),
        "stacktrace: frames are captured and described");
  // The program has no debug information to promise a name: the module is what it must find.
  check(n > 0 && !kelto::stacktrace::resolve(kelto::stacktrace::frame(frames[0])).module.empty(),
        "stacktrace_symbols: a frame's module is found");

  void* block = kelto::container::vemalloc_malloc(64);
  // The usable size may exceed the 64 bytes asked for, hence the lower bound.
  check(block != nullptr && kelto::container::vemalloc_size(block) >= 64,
        "container: the heap serves a block");
  kelto::container::vemalloc_free(block);

  kelto::container::pmr::unsynchronized_pool_resource pool;
  void* small = pool.allocate(24, 8);
  check(small != nullptr, "container: a pool resource serves a block");
  // Size and alignment must repeat those given to allocate.
  pool.deallocate(small, 24, 8);

  // Runs after the calls above have used the libraries, and adds its own number of problems to the
  // total.
  failures += consumer::check_loaded({"kelto_atomic", "kelto_system", "kelto_chrono", "kelto_timer",
                                      "kelto_random", "kelto_stacktrace_basic",
                                      "kelto_stacktrace_symbols", "kelto_container"});
  // The count is reduced to 0 or 1 because POSIX systems keep only the low 8 bits of an exit
  // status: 256 failures would otherwise look like success.
  return failures == 0 ? 0 : 1;
}
