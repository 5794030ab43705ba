// The 32-of-40 capture of stacktrace_bench in a loop callgrind can isolate: the measured loop is
// the only function whose name starts with "measured_".
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='measured_*'
//            build/native-release/bin/stack_profile kelto|libunwind <count> [frames]
//   callgrind_annotate --auto=no callgrind.out.<pid>
//
// The instructions per capture are the measured function's inclusive count divided by <count>.
// [frames] (32 by default, at most 40) is the number of frames each capture stores.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelto/stacktrace/frame.hpp"

namespace {

int frames_wanted = 32;
const void* frames[64];
int (*unw_backtrace)(void**, int) = nullptr;

template <int Depth, bool Kelto>
__attribute__((noinline)) int at_depth() {
  int n;
  if constexpr (Depth == 0) {
    if constexpr (Kelto) {
      n = static_cast<int>(
          kelto::stacktrace::detail::this_thread_frames::collect(frames, frames_wanted, 1));
    } else {
      n = unw_backtrace(const_cast<void**>(frames), frames_wanted);
    }
  } else {
    n = at_depth<Depth - 1, Kelto>();
  }
  asm volatile("" ::: "memory");
  return n;
}

}  // namespace

__attribute__((noinline)) int measured_kelto(long count) {
  int total = 0;
  for (long i = 0; i < count; ++i) total += at_depth<40, true>();
  return total;
}

__attribute__((noinline)) int measured_libunwind(long count) {
  int total = 0;
  for (long i = 0; i < count; ++i) total += at_depth<40, false>();
  return total;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s kelto|libunwind <count> [frames]\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[2]);
  if (argc == 4) frames_wanted = std::atoi(argv[3]);
  if (frames_wanted < 1 || frames_wanted > 40) return 2;
  const bool kelto = std::strcmp(argv[1], "kelto") == 0;
  if (!kelto) {
#if defined(KELTO_BENCH_LIBUNWIND)
    // Opened privately for the reason stacktrace_bench gives.
    if (void* library = dlopen(KELTO_BENCH_LIBUNWIND, RTLD_NOW | RTLD_LOCAL)) {
      unw_backtrace = reinterpret_cast<int (*)(void**, int)>(dlsym(library, "unw_backtrace"));
    }
#endif
    if (unw_backtrace == nullptr) {
      std::fprintf(stderr, "libunwind is not available\n");
      return 1;
    }
  }
  // One capture outside the measured loop: what is read once per process stays out of it.
  kelto ? at_depth<40, true>() : at_depth<40, false>();
  const int total = kelto ? measured_kelto(count) : measured_libunwind(count);
  std::printf("%s: %d frames in %ld captures\n", argv[1], total, count);
  return 0;
}
