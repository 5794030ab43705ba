// Goals: uncontended, at most 1.1 times the inline exchange spin lock; contended, no slower than
// the best exchange spin lock (inline or called).
// The lock pool against the locks a user would otherwise reach for: std::mutex, a plain
// exchange-based spin lock (one exchange to take, one store to free) and a test-and-set spin lock
// that retries the exchange without reading first. Rows:
//   uncontended/<lock>   one thread: lock + unlock
//   contended/<lock>     two threads incrementing one counter under the lock (throughput)
// The exchange spin lock (exchange, then pause and re-read) is the pool's own protocol; it runs both
// inline and through out-of-line calls, as the pool's exported constructor and destructor are.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kelto/atomic/lockpool.hpp"
#include "ratio_reporter.hpp"

namespace {

using kelto::atomics::detail::lockpool;

inline void pause() noexcept {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Exchange to take, plain store to free; waits by reading.
struct exchange_spin_lock {
  std::atomic<std::uint32_t> word{0};
  void lock() noexcept {
    while (word.exchange(1, std::memory_order_acquire) != 0) {
      do pause();
      while (word.load(std::memory_order_relaxed) != 0);
    }
  }
  void unlock() noexcept { word.store(0, std::memory_order_release); }
};

// Retries the atomic test-and-set itself while waiting.
struct test_and_set_spin_lock {
  std::atomic_flag flag = ATOMIC_FLAG_INIT;
  void lock() noexcept {
    while (flag.test_and_set(std::memory_order_acquire)) pause();
  }
  void unlock() noexcept { flag.clear(std::memory_order_release); }
};

// The same locks taken through out-of-line calls, as the lock pool is (it lives in a library).
template <class Lock>
[[gnu::noinline]] void lock_out_of_line(Lock& l) noexcept {
  l.lock();
}
template <class Lock>
[[gnu::noinline]] void unlock_out_of_line(Lock& l) noexcept {
  l.unlock();
}

alignas(64) long shared_counter = 0;
alignas(64) exchange_spin_lock shared_exchange;
alignas(64) test_and_set_spin_lock shared_tas;
alignas(64) std::mutex shared_mutex;

void uncontended_lockpool(benchmark::State& state) {
  long value = 0;
  for (auto _ : state) {
    lockpool::scoped_lock lock(&value);
    benchmark::DoNotOptimize(value);
  }
}

template <class Lock, bool OutOfLine>
void uncontended_peer(benchmark::State& state) {
  Lock l;
  long value = 0;
  for (auto _ : state) {
    if constexpr (OutOfLine) {
      lock_out_of_line(l);
      benchmark::DoNotOptimize(value);
      unlock_out_of_line(l);
    } else {
      l.lock();
      benchmark::DoNotOptimize(value);
      l.unlock();
    }
  }
}

void contended_lockpool(benchmark::State& state) {
  for (auto _ : state) {
    lockpool::scoped_lock lock(&shared_counter);
    ++shared_counter;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Lock>
void contended_peer(benchmark::State& state, Lock& l) {
  for (auto _ : state) {
    l.lock();
    ++shared_counter;
    l.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Lock>
void contended_peer_out_of_line(benchmark::State& state, Lock& l) {
  for (auto _ : state) {
    lock_out_of_line(l);
    ++shared_counter;
    unlock_out_of_line(l);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(uncontended_lockpool)->Name("uncontended/kelto_lockpool");
BENCHMARK(uncontended_peer<exchange_spin_lock, false>)->Name("uncontended/exchange_spin_inline");
BENCHMARK(uncontended_peer<exchange_spin_lock, true>)->Name("uncontended/exchange_spin_call");
BENCHMARK(uncontended_peer<test_and_set_spin_lock, true>)->Name("uncontended/tas_spin_call");
BENCHMARK(uncontended_peer<std::mutex, false>)->Name("uncontended/std_mutex");

BENCHMARK(contended_lockpool)->Name("contended/kelto_lockpool")->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(contended_peer, exchange, shared_exchange)
    ->Name("contended/exchange_spin")
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(contended_peer_out_of_line, exchange_call, shared_exchange)
    ->Name("contended/exchange_spin_call")
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(contended_peer, tas, shared_tas)
    ->Name("contended/tas_spin")
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(contended_peer, mutex, shared_mutex)
    ->Name("contended/std_mutex")
    ->Threads(2)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelto::bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_time_ratios("kelto_lockpool", {"exchange_spin_inline", "exchange_spin_call",
                                                "tas_spin_call", "std_mutex"});
  reporter.print_throughput_ratios(
      "kelto_lockpool", {"exchange_spin", "exchange_spin_call", "tas_spin", "std_mutex"});
  benchmark::Shutdown();
  return 0;
}
