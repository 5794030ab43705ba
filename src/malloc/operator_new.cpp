// The replaceable global allocation and deallocation functions of C++: every form of operator new
// and operator delete. A failed allocation calls the installed new-handler and tries again; with no
// handler the throwing forms throw std::bad_alloc and the nothrow forms return null.
#include <cstddef>
#include <new>

#include "malloc/allocator.hpp"

namespace mi = kelto::malloc_impl;

namespace {

inline void* try_allocate(std::size_t bytes, std::size_t alignment) noexcept {
  return alignment == 0 ? mi::allocate(bytes) : mi::allocate_aligned(alignment, bytes);
}

[[gnu::noinline]] void* allocate_or_throw(std::size_t bytes, std::size_t alignment) {
  for (;;) {
    if (void* m = try_allocate(bytes, alignment)) return m;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

[[gnu::noinline]] void* allocate_or_null(std::size_t bytes, std::size_t alignment) noexcept {
  for (;;) {
    if (void* m = try_allocate(bytes, alignment)) return m;
    std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

inline void* new_impl(std::size_t bytes) {
  void* m = mi::allocate(bytes);
  return __builtin_expect(m != nullptr, 1) ? m : allocate_or_throw(bytes, 0);
}

inline void* new_impl(std::size_t bytes, std::align_val_t alignment) {
  const std::size_t a = static_cast<std::size_t>(alignment);
  void* m = mi::allocate_aligned(a, bytes);
  return __builtin_expect(m != nullptr, 1) ? m : allocate_or_throw(bytes, a);
}

inline void* new_impl(std::size_t bytes, const std::nothrow_t&) noexcept {
  void* m = mi::allocate(bytes);
  return __builtin_expect(m != nullptr, 1) ? m : allocate_or_null(bytes, 0);
}

inline void* new_impl(std::size_t bytes, std::align_val_t alignment,
                      const std::nothrow_t&) noexcept {
  const std::size_t a = static_cast<std::size_t>(alignment);
  void* m = mi::allocate_aligned(a, bytes);
  return __builtin_expect(m != nullptr, 1) ? m : allocate_or_null(bytes, a);
}

}  // namespace

void* operator new(std::size_t bytes) { return new_impl(bytes); }
void* operator new[](std::size_t bytes) { return new_impl(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, tag);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, tag);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return new_impl(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return new_impl(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, alignment, tag);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return new_impl(bytes, alignment, tag);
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
