// The one place that spells compiler-specific features (attributes, builtins, atomic operations on
// plain objects, inline assembly). Everything else uses the portable names below, so that a build
// with another compiler changes this file only. GCC and clang spell them alike.
#pragma once

#include <atomic>
#include <cstdint>

#if !defined(__GNUC__) && !defined(__clang__)
#error "src/common/compiler.hpp: spell the features below for this compiler"
#endif

// Function attributes.
#define KELTO_NOINLINE __attribute__((noinline))
#define KELTO_ALWAYS_INLINE __attribute__((always_inline)) inline
// Rarely run: placed apart from the hot code, and calls to it are taken as unlikely.
#define KELTO_COLD __attribute__((cold))
// Functions the loader runs when the module is loaded, and at its unloading or the process's exit.
#define KELTO_RUN_AT_LOAD __attribute__((constructor))
#define KELTO_RUN_AT_UNLOAD __attribute__((destructor))

// Branch weights: the condition's value is unchanged.
#define KELTO_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define KELTO_UNLIKELY(condition) __builtin_expect(!!(condition), 0)

// The frame address and the return address of the function the macro is written in.
#define KELTO_FRAME_ADDRESS() __builtin_frame_address(0)
#define KELTO_RETURN_ADDRESS() __builtin_return_address(0)

// The compiler may move no memory access across this point, and a call just before it stays a
// real call (never a tail jump), so the calling frame is still on the stack during that call.
#define KELTO_COMPILER_BARRIER() asm volatile("" ::: "memory")

namespace kelto::compiler {

// The pointer's target counts as read and written: stores to it cannot be dropped.
KELTO_ALWAYS_INLINE void escape(const void* pointer) noexcept {
  asm volatile("" : : "r"(pointer) : "memory");
}

// A hint inside a spin-wait loop (x86 pause, ARM yield); nothing elsewhere.
KELTO_ALWAYS_INLINE void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// A full barrier between threads: mfence on x86-64, the sequentially consistent fence elsewhere.
KELTO_ALWAYS_INLINE void full_fence() noexcept {
#if defined(__x86_64__)
  __builtin_ia32_mfence();
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Bit scans; the value must not be 0.
KELTO_ALWAYS_INLINE int count_leading_zeros(std::uint32_t value) noexcept {
  return __builtin_clz(value);
}
KELTO_ALWAYS_INLINE int count_leading_zeros(std::uint64_t value) noexcept {
  return __builtin_clzll(value);
}
KELTO_ALWAYS_INLINE int count_trailing_zeros(std::uint32_t value) noexcept {
  return __builtin_ctz(value);
}
KELTO_ALWAYS_INLINE int count_trailing_zeros(std::uint64_t value) noexcept {
  return __builtin_ctzll(value);
}

// Checked arithmetic: true when the exact result does not fit in *result (which then holds the
// wrapped value).
template <class T>
KELTO_ALWAYS_INLINE bool add_overflows(T a, T b, T* result) noexcept {
  return __builtin_add_overflow(a, b, result);
}
template <class T>
KELTO_ALWAYS_INLINE bool multiply_overflows(T a, T b, T* result) noexcept {
  return __builtin_mul_overflow(a, b, result);
}

// Atomic operations on plain integer or pointer objects (words inside records whose layout is
// fixed, where std::atomic cannot stand). The order is a constant at every call site.
namespace detail {
constexpr int order(std::memory_order o) noexcept {
  switch (o) {
    case std::memory_order_relaxed:
      return __ATOMIC_RELAXED;
    case std::memory_order_consume:
      return __ATOMIC_CONSUME;
    case std::memory_order_acquire:
      return __ATOMIC_ACQUIRE;
    case std::memory_order_release:
      return __ATOMIC_RELEASE;
    case std::memory_order_acq_rel:
      return __ATOMIC_ACQ_REL;
    default:
      return __ATOMIC_SEQ_CST;
  }
}
// The value's type follows the object's (a literal 0 serves for any word).
template <class T>
struct same {
  using type = T;
};
template <class T>
using same_t = typename same<T>::type;
}  // namespace detail

template <class T>
KELTO_ALWAYS_INLINE T atomic_load(const T* object, std::memory_order o) noexcept {
  return __atomic_load_n(object, detail::order(o));
}
template <class T>
KELTO_ALWAYS_INLINE void atomic_store(T* object, detail::same_t<T> value,
                                      std::memory_order o) noexcept {
  __atomic_store_n(object, value, detail::order(o));
}
template <class T>
KELTO_ALWAYS_INLINE T atomic_exchange(T* object, detail::same_t<T> value,
                                      std::memory_order o) noexcept {
  return __atomic_exchange_n(object, value, detail::order(o));
}
// Strong compare-exchange: true when *object held *expected and now holds desired; otherwise
// *expected receives the value found.
template <class T>
KELTO_ALWAYS_INLINE bool atomic_compare_exchange(T* object, T* expected, detail::same_t<T> desired,
                                                 std::memory_order success,
                                                 std::memory_order failure) noexcept {
  return __atomic_compare_exchange_n(object, expected, desired, false, detail::order(success),
                                     detail::order(failure));
}
// The same, allowed to fail spuriously: for a loop that retries anyway.
template <class T>
KELTO_ALWAYS_INLINE bool atomic_compare_exchange_weak(T* object, T* expected,
                                                      detail::same_t<T> desired,
                                                      std::memory_order success,
                                                      std::memory_order failure) noexcept {
  return __atomic_compare_exchange_n(object, expected, desired, true, detail::order(success),
                                     detail::order(failure));
}
template <class T>
KELTO_ALWAYS_INLINE T atomic_fetch_add(T* object, detail::same_t<T> value,
                                       std::memory_order o) noexcept {
  return __atomic_fetch_add(object, value, detail::order(o));
}
template <class T>
KELTO_ALWAYS_INLINE T atomic_fetch_sub(T* object, detail::same_t<T> value,
                                       std::memory_order o) noexcept {
  return __atomic_fetch_sub(object, value, detail::order(o));
}
template <class T>
KELTO_ALWAYS_INLINE T atomic_fetch_or(T* object, detail::same_t<T> value,
                                      std::memory_order o) noexcept {
  return __atomic_fetch_or(object, value, detail::order(o));
}
template <class T>
KELTO_ALWAYS_INLINE T atomic_fetch_and(T* object, detail::same_t<T> value,
                                       std::memory_order o) noexcept {
  return __atomic_fetch_and(object, value, detail::order(o));
}

}  // namespace kelto::compiler
