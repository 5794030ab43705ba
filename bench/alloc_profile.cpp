// One allocation pattern per run, for instruction-level profiles: the measured loop is the only
// function whose name starts with "measured_", so callgrind can collect just that.
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='measured_*'
//            build/bench/bin/alloc_profile <pattern> <count> [bytes]
//   callgrind_annotate --auto=no callgrind.out.<pid>
//
// Patterns (count repetitions each):
//   pair_kelto, pair_malloc      vemalloc_malloc+vemalloc_free / malloc+free of `bytes` (16)
//   plus16_kelto, plus16_malloc  a buffer grown from 16 bytes to 64 KiB in steps of 16 bytes
//                                (4095 steps per count) with the allocation command / realloc
//   sync_kelto, sync_std         allocate+deallocate of `bytes` on the synchronized pool resource
//                                (kelto's or libstdc++'s), through the base interface
//   large_kelto                  vemalloc_malloc+vemalloc_free of `bytes` (directly mapped when
//                                large enough)
// Run the malloc patterns with LD_PRELOAD for jemalloc or mimalloc to profile those peers.
#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"

namespace {

namespace kc = kelto::container;

template <class T>
void keep(T* p) {
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace

__attribute__((noinline)) void measured_pair_kelto(std::size_t n, long count) {
  for (long i = 0; i < count; ++i) {
    void* p = kc::vemalloc_malloc(n);
    keep(p);
    kc::vemalloc_free(p);
  }
}

__attribute__((noinline)) void measured_pair_malloc(std::size_t n, long count) {
  for (long i = 0; i < count; ++i) {
    void* p = std::malloc(n);
    keep(p);
    std::free(p);
  }
}

__attribute__((noinline)) void measured_plus16_kelto(long count) {
  for (long r = 0; r < count; ++r) {
    std::size_t n = 16;
    void* p = kc::vemalloc_malloc(n);
    while (n < 65536) {
      std::size_t received = 0;
      const kelto_cont_command_ret_impl ret = kc::vemalloc_allocation_command(
          kc::CMD_GROW_FORWARD | kc::CMD_NEW_BLOCK, 1, n + 16, n + 16, &received, p);
      if (!ret.in_place) {
        std::memcpy(ret.block, p, n);
        kc::vemalloc_free(p);
      }
      p = ret.block;
      n += 16;
      static_cast<volatile char*>(p)[n - 1] = 1;
    }
    kc::vemalloc_free(p);
  }
}

__attribute__((noinline)) void measured_plus16_malloc(long count) {
  for (long r = 0; r < count; ++r) {
    std::size_t n = 16;
    void* p = std::malloc(n);
    while (n < 65536) {
      p = std::realloc(p, n + 16);
      n += 16;
      static_cast<volatile char*>(p)[n - 1] = 1;
    }
    std::free(p);
  }
}

__attribute__((noinline)) void measured_pool_kelto(kc::pmr::memory_resource& r, std::size_t n,
                                                   long count) {
  for (long i = 0; i < count; ++i) {
    void* p = r.allocate(n, 8);
    keep(p);
    r.deallocate(p, n, 8);
  }
}

__attribute__((noinline)) void measured_pool_std(std::pmr::memory_resource& r, std::size_t n,
                                                 long count) {
  for (long i = 0; i < count; ++i) {
    void* p = r.allocate(n, 8);
    keep(p);
    r.deallocate(p, n, 8);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* what = argv[1];
  const long count = std::atol(argv[2]);
  const std::size_t n = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 16;
  // Both heaps have their first memory before the measured loop.
  kc::vemalloc_free(kc::vemalloc_malloc(1));
  std::free(std::malloc(1));
  if (!std::strcmp(what, "pair_kelto") || !std::strcmp(what, "large_kelto")) {
    measured_pair_kelto(n, count);
  } else if (!std::strcmp(what, "pair_malloc")) {
    measured_pair_malloc(n, count);
  } else if (!std::strcmp(what, "plus16_kelto")) {
    measured_plus16_kelto(count);
  } else if (!std::strcmp(what, "plus16_malloc")) {
    measured_plus16_malloc(count);
  } else if (!std::strcmp(what, "sync_kelto")) {
    kc::pmr::synchronized_pool_resource r;
    kc::pmr::memory_resource* m = &r;
    keep(m);
    measured_pool_kelto(*m, n, count);
  } else if (!std::strcmp(what, "sync_std")) {
    std::pmr::synchronized_pool_resource r;
    std::pmr::memory_resource* m = &r;
    keep(m);
    measured_pool_std(*m, n, count);
  } else {
    return 2;
  }
  return 0;
}
