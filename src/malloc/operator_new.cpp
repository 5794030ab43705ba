// The replaceable global allocation and deallocation functions of C++: every form of operator new
// and operator delete. A failed allocation calls the installed new-handler and tries again; with no
// handler the throwing forms throw std::bad_alloc and the nothrow forms return null.
//
// The library does not link the C++ run-time (a C program that preloads it would load one only
// for these few calls): the new-handler, the throw of std::bad_alloc and the catch of the nothrow
// forms are those of the C++ run-time the program itself has loaded, found when a request fails.
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/compiler.hpp"
#include "malloc/allocator.hpp"

namespace mi = kelto::malloc_impl;

namespace {

inline void* try_allocate(std::size_t bytes, std::size_t alignment) noexcept {
  return alignment == 0 ? mi::allocate(bytes) : mi::allocate_aligned(alignment, bytes);
}

// A function of the C++ run-time the caller uses: the program's global one first; else the one
// the calling module was linked with, which a library loaded with RTLD_LOCAL keeps out of the
// global scope (a handle's lookup covers the module and what it depends on).
// `scope` is where to look first (RTLD_DEFAULT, or RTLD_NEXT for what this library replaces);
// a definition of this library's own is never taken from the caller's module.
template <typename F>
F runtime_function(void* scope, const void* caller, const char* name) noexcept {
  if (void* f = dlsym(scope, name)) return reinterpret_cast<F>(f);
  Dl_info info{};
  if (!caller || !dladdr(caller, &info) || !info.dli_fname) return nullptr;
  void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!module) return nullptr;
  void* f = dlsym(module, name);
  // The caller's module stays loaded while it runs: the symbol outlives this handle.
  dlclose(module);
  Dl_info own{};
  Dl_info found{};
  if (f && dladdr(reinterpret_cast<void*>(&runtime_function<F>), &own) && dladdr(f, &found) &&
      own.dli_fbase == found.dli_fbase)
    return nullptr;
  return reinterpret_cast<F>(f);
}

// Calls the new-handler of the caller's C++ run-time; false when there is none. The handler may
// throw; the exception passes through.
bool call_new_handler(const void* caller) {
  using get_handler = std::new_handler (*)();
  const auto get = runtime_function<get_handler>(RTLD_DEFAULT, caller, "_ZSt15get_new_handlerv");
  const std::new_handler handler = get ? get() : nullptr;
  if (!handler) return false;
  handler();
  return true;
}

[[noreturn]] void throw_bad_alloc(const void* caller) {
  using thrower = void (*)();
  if (const auto f = runtime_function<thrower>(RTLD_DEFAULT, caller, "_ZSt17__throw_bad_allocv"))
    f();
  std::abort();  // operator new called with no C++ run-time in the process
}

[[gnu::noinline]] void* allocate_or_throw(std::size_t bytes, std::size_t alignment,
                                          const void* caller) {
  for (;;) {
    if (void* m = try_allocate(bytes, alignment)) return m;
    if (!call_new_handler(caller)) throw_bad_alloc(caller);
  }
}

// The nothrow forms after a failure: the C++ run-time's own nothrow operator new of the same
// form calls the throwing one (this library's, with the handler loop) and turns std::bad_alloc
// into null. Without a C++ run-time there is no handler to call.
[[gnu::noinline]] void* allocate_or_null(std::size_t bytes, std::size_t alignment, bool array,
                                         const void* caller) noexcept {
  using plain = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
  using aligned = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept;
  const std::nothrow_t tag{};
  if (alignment == 0) {
    const auto f = runtime_function<plain>(RTLD_NEXT, caller,
                                           array ? "_ZnamRKSt9nothrow_t" : "_ZnwmRKSt9nothrow_t");
    return f ? f(bytes, tag) : nullptr;
  }
  const auto f = runtime_function<aligned>(
      RTLD_NEXT, caller,
      array ? "_ZnamSt11align_val_tRKSt9nothrow_t" : "_ZnwmSt11align_val_tRKSt9nothrow_t");
  return f ? f(bytes, std::align_val_t{alignment}, tag) : nullptr;
}

// Inlined into each operator new: the return address is that of the code that called it.
#define KELTO_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

KELTO_ALWAYS_INLINE void* new_impl(std::size_t bytes) {
  void* m = mi::allocate(bytes);
  return KELTO_LIKELY(m != nullptr) ? m : allocate_or_throw(bytes, 0, KELTO_CALLER);
}

KELTO_ALWAYS_INLINE void* new_impl(std::size_t bytes, std::align_val_t alignment) {
  const std::size_t a = static_cast<std::size_t>(alignment);
  void* m = mi::allocate_aligned(a, bytes);
  return KELTO_LIKELY(m != nullptr) ? m : allocate_or_throw(bytes, a, KELTO_CALLER);
}

KELTO_ALWAYS_INLINE void* new_impl(std::size_t bytes, const std::nothrow_t&, bool array) noexcept {
  void* m = mi::allocate(bytes);
  return KELTO_LIKELY(m != nullptr) ? m : allocate_or_null(bytes, 0, array, KELTO_CALLER);
}

KELTO_ALWAYS_INLINE void* new_impl(std::size_t bytes, std::align_val_t alignment,
                                   const std::nothrow_t&, bool array) noexcept {
  const std::size_t a = static_cast<std::size_t>(alignment);
  void* m = mi::allocate_aligned(a, bytes);
  return KELTO_LIKELY(m != nullptr) ? m : allocate_or_null(bytes, a, array, KELTO_CALLER);
}

}  // namespace

void* operator new(std::size_t bytes) { return new_impl(bytes); }
void* operator new[](std::size_t bytes) { return new_impl(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, tag, false);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, tag, true);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return new_impl(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return new_impl(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, alignment, tag, false);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, alignment, tag, true);
}

void operator delete(void* block) noexcept { mi::deallocate(block); }
void operator delete[](void* block) noexcept { mi::deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { mi::deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { mi::deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { mi::deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { mi::deallocate(block); }
void operator delete(void* block, std::align_val_t) noexcept { mi::deallocate(block); }
void operator delete[](void* block, std::align_val_t) noexcept { mi::deallocate(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  mi::deallocate(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  mi::deallocate(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { mi::deallocate(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  mi::deallocate(block);
}
