// The collection's one spin lock: a word that is 0 when free and 1 when held. lock() is one
// exchange, inline at every site; a failed exchange leads to slow_lock(), out of line and cold,
// which waits by the site's policy. Waiters read the word until it looks free before they try the
// exchange again, so that they share its cache line instead of bouncing it.
//
// A policy is called after every failed attempt with the number of failed attempts so far, the
// first exchange included (so the first wait sees 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/compiler.hpp"

namespace kelto::spin {

// ---- the word: a plain one inside a record of fixed layout, or a std::atomic

KELTO_ALWAYS_INLINE std::uint32_t load_relaxed(const std::uint32_t* word) noexcept {
  return compiler::atomic_load(word, std::memory_order_relaxed);
}
KELTO_ALWAYS_INLINE std::uint32_t load_relaxed(const std::atomic<std::uint32_t>* word) noexcept {
  return word->load(std::memory_order_relaxed);
}
KELTO_ALWAYS_INLINE std::uint32_t take(std::uint32_t* word) noexcept {
  return compiler::atomic_exchange(word, 1u, std::memory_order_acquire);
}
KELTO_ALWAYS_INLINE std::uint32_t take(std::atomic<std::uint32_t>* word) noexcept {
  return word->exchange(1u, std::memory_order_acquire);
}
KELTO_ALWAYS_INLINE void release(std::uint32_t* word) noexcept {
  compiler::atomic_store(word, 0u, std::memory_order_release);
}
KELTO_ALWAYS_INLINE void release(std::atomic<std::uint32_t>* word) noexcept {
  word->store(0u, std::memory_order_release);
}

// ---- waiting policies

// Pauses only: for locks held over a few instructions and never over a system call.
struct pause_wait {
  KELTO_ALWAYS_INLINE void operator()(unsigned) const noexcept { compiler::spin_pause(); }
};

// Yields the processor on every wait (Yield is the platform's yield).
template <void (*Yield)() noexcept>
struct yield_wait {
  KELTO_ALWAYS_INLINE void operator()(unsigned) const noexcept { Yield(); }
};

// The first Spins waits pause, every later one yields the processor.
template <unsigned Spins, void (*Yield)() noexcept>
struct pause_then_yield {
  KELTO_ALWAYS_INLINE void operator()(unsigned failures) const noexcept {
    if (failures <= Spins + 1)
      compiler::spin_pause();
    else
      Yield();
  }
};

// Sleeps Milliseconds after every Every-th failed attempt (Every a power of two) and tries again
// at once otherwise. The sleep is given at run time: a heap sleeps through its backend.
template <unsigned Every, std::uint32_t Milliseconds>
struct sleep_every {
  static_assert((Every & (Every - 1)) == 0);
  void (*sleep_ms)(std::uint32_t milliseconds) noexcept;
  KELTO_ALWAYS_INLINE void operator()(unsigned failures) const noexcept {
    if ((failures & (Every - 1)) == 0) sleep_ms(Milliseconds);
  }
};

// ---- the lock

namespace detail {
template <class Word, class Wait>
KELTO_ALWAYS_INLINE void wait_and_take(Word* word, Wait wait) noexcept {
  unsigned failures = 1;
  for (;;) {
    if (load_relaxed(word) == 0 && take(word) == 0) return;
    wait(++failures);
  }
}
}  // namespace detail

// The wait after a failed exchange; returns with the lock held.
template <class Word, class Wait>
KELTO_NOINLINE KELTO_COLD void slow_lock(Word* word, Wait wait) noexcept {
  detail::wait_and_take(word, wait);
}
// The same for a policy without state, as a plain function (a heap backend's lock waiter).
template <class Wait>
KELTO_NOINLINE KELTO_COLD void slow_lock_with(std::uint32_t* word) noexcept {
  detail::wait_and_take(word, Wait{});
}

// One exchange; true when the lock was free and is now held.
template <class Word>
KELTO_ALWAYS_INLINE bool try_lock(Word* word) noexcept {
  return take(word) == 0;
}

template <class Word, class Wait>
KELTO_ALWAYS_INLINE void lock(Word* word, Wait wait) noexcept {
  if (KELTO_UNLIKELY(take(word) != 0)) slow_lock(word, wait);
}

template <class Word>
KELTO_ALWAYS_INLINE void unlock(Word* word) noexcept {
  release(word);
}

}  // namespace kelto::spin
