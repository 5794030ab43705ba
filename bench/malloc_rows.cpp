// The process allocator's rows, measured through the standard functions only, so that any
// allocator can be preloaded under it (bench/run_malloc_rows.sh runs it under kelto_malloc, glibc,
// jemalloc and mimalloc). Prints one line "<row> <value> <unit>".
//
//   malloc_rows pair16|cycle|threads2|threads8|fork|grow|memalign
//
// pair16    ns per malloc(16)+free pair
// cycle     ns per pair, sizes cycling through 16, 32, ... 1024
// threads2  ns per pair of 64 bytes, two threads at once (wall time / pairs of one thread)
// threads8  ms for 8 threads each allocating 200,000 blocks of 16..512 bytes (100 live), freed
//           in another order
// fork      mean µs of fork() in the parent while two threads allocate blocks of 300 KiB..1 MiB
// grow      CPU ms and minor page faults of growing one buffer to 512 MiB in 64 KiB steps
// memalign  slowest single posix_memalign in ms, 8 threads allocating aligned blocks at once
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The best of five runs: the least disturbed by other work on the machine.
template <class Run>
double best_of_five(Run run) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) best = std::min(best, run());
  return best;
}

void* volatile sink;

double pairs(std::size_t count, std::size_t (*size_of)(std::size_t)) {
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < count; ++i) {
    void* p = std::malloc(size_of(i));
    sink = p;
    std::free(p);
  }
  return seconds_since(start) * 1e9 / static_cast<double>(count);
}

double threads2() {
  constexpr std::size_t count = 5000000;
  std::atomic<int> ready{0};
  const auto work = [&] {
    ++ready;
    while (ready.load() < 2) {
    }
    for (std::size_t i = 0; i < count; ++i) {
      void* p = std::malloc(64);
      sink = p;
      std::free(p);
    }
  };
  const auto start = clock_type::now();
  std::thread a(work), b(work);
  a.join();
  b.join();
  return seconds_since(start) * 1e9 / count;
}

double threads8() {
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> live(100, nullptr);
      unsigned x = 12345u + static_cast<unsigned>(t);
      for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        void*& slot = live[(x >> 8) % live.size()];
        std::free(slot);
        slot = std::malloc(16 + (x >> 16) % 497);
        static_cast<char*>(slot)[0] = 1;
      }
      for (void* p : live) std::free(p);
    });
  }
  for (auto& th : threads) th.join();
  return seconds_since(start) * 1e3;
}

double fork_latency() {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&, t] {
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        void* p = std::malloc(300 * 1024 + ((i * 7919u + t) % 737) * 1024);
        static_cast<char*>(p)[0] = 1;
        std::free(p);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int rounds = 100;
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = clock_type::now();
    const pid_t child = fork();
    if (child == 0) _exit(0);
    total += seconds_since(start);
    waitpid(child, nullptr, 0);
  }
  stop = true;
  for (auto& th : busy) th.join();
  return total / rounds * 1e6;
}

void grow(double& cpu_ms, long& faults) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  char* p = nullptr;
  const std::size_t step = 64 * 1024, end = std::size_t{512} << 20;
  for (std::size_t size = step; size <= end; size += step) {
    p = static_cast<char*>(std::realloc(p, size));
    for (std::size_t i = size - step; i < size; i += 4096) p[i] = 1;  // the program uses it
  }
  std::free(p);
  getrusage(RUSAGE_SELF, &after);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  cpu_ms = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  faults = after.ru_minflt - before.ru_minflt;
}

double memalign_slowest() {
  std::atomic<double> slowest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> live(64, nullptr);
      double worst = 0;
      for (unsigned i = 0; i < 50000; ++i) {
        void*& slot = live[(i * 31 + t) % live.size()];
        std::free(slot);
        const auto start = clock_type::now();
        if (posix_memalign(&slot, std::size_t{32} << (i % 8), 64 + (i * 131) % 4000) != 0)
          slot = nullptr;
        worst = std::max(worst, seconds_since(start));
      }
      for (void* p : live) std::free(p);
      double seen = slowest.load();
      while (worst > seen && !slowest.compare_exchange_weak(seen, worst)) {
      }
    });
  }
  for (auto& th : threads) th.join();
  return slowest.load() * 1e3;
}

std::size_t fixed16(std::size_t) { return 16; }
std::size_t cycling(std::size_t i) { return 16 * (1 + i % 64); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: malloc_rows pair16|cycle|threads2|threads8|fork|grow|memalign\n");
    return 2;
  }
  const char* row = argv[1];
  if (!std::strcmp(row, "pair16")) {
    std::printf("pair16 %.2f ns\n", best_of_five([] { return pairs(20000000, fixed16); }));
  } else if (!std::strcmp(row, "cycle")) {
    std::printf("cycle %.2f ns\n", best_of_five([] { return pairs(20000000, cycling); }));
  } else if (!std::strcmp(row, "threads2")) {
    std::printf("threads2 %.2f ns\n", best_of_five(threads2));
  } else if (!std::strcmp(row, "threads8")) {
    std::printf("threads8 %.1f ms\n", best_of_five(threads8));
  } else if (!std::strcmp(row, "fork")) {
    std::printf("fork %.0f us\n", fork_latency());
  } else if (!std::strcmp(row, "grow")) {
    double cpu;
    long faults;
    grow(cpu, faults);
    std::printf("grow_cpu %.0f ms\ngrow_faults %ld faults\n", cpu, faults);
  } else if (!std::strcmp(row, "memalign")) {
    std::printf("memalign %.2f ms\n", memalign_slowest());
  } else {
    std::fprintf(stderr, "unknown row %s\n", row);
    return 2;
  }
  return 0;
}
