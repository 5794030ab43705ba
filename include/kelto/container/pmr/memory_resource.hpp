// The polymorphic allocation interface of kelto_container and the process-wide resources.
//
// Every resource of the library derives from memory_resource and is used through it. A resource
// built without an upstream takes get_default_resource() when it is constructed and keeps that
// pointer for its whole life; replacing the default later does not affect it.
//
// Exhaustion and impossible requests are reported by throwing std::bad_alloc (its text is
// "bad allocation"); null is never returned for a non-empty request.
#pragma once

#include <cstddef>

#include "kelto/container/api.hpp"

namespace kelto::container::pmr {

/// The polymorphic allocation interface every resource of the library derives from. Failures
/// throw std::bad_alloc; null is never returned for a non-empty request.
class KELTO_SYMBOL_VISIBLE memory_resource {
 public:
  /// The largest fundamental alignment the resources promise without being asked for more.
  static constexpr std::size_t default_alignment = 8;

  virtual ~memory_resource() = default;

  /// At least `bytes` bytes aligned to `alignment` (a power of two); throws std::bad_alloc when
  /// the request cannot be served.
  [[nodiscard]] void* allocate(std::size_t bytes, std::size_t alignment = default_alignment) {
    return do_allocate(bytes, alignment);
  }
  /// Gives back memory: `p` must come from allocate on a resource equal to this one, with the same
  /// bytes and alignment.
  void deallocate(void* p, std::size_t bytes, std::size_t alignment = default_alignment) {
    do_deallocate(p, bytes, alignment);
  }
  /// Whether memory from one resource can be given back through the other.
  bool is_equal(const memory_resource& other) const noexcept { return do_is_equal(other); }

 protected:
  memory_resource() = default;
  /// Copies nothing: the interface has no state.
  memory_resource(const memory_resource&) = default;
  /// Copies nothing: the interface has no state.
  memory_resource& operator=(const memory_resource&) = default;

  /// Implements allocate(): at least `bytes` bytes aligned to `alignment`, or throws.
  virtual void* do_allocate(std::size_t bytes, std::size_t alignment) = 0;
  /// Implements deallocate(): gives back a block from do_allocate with the same size and alignment.
  virtual void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) = 0;
  /// Implements is_equal(): true when memory from `other` may be given back through this resource.
  virtual bool do_is_equal(const memory_resource& other) const noexcept = 0;
};

/// True when `a` and `b` are the same object or is_equal says so.
inline bool operator==(const memory_resource& a, const memory_resource& b) noexcept {
  return &a == &b || a.is_equal(b);
}
/// The negation of ==.
inline bool operator!=(const memory_resource& a, const memory_resource& b) noexcept {
  return !(a == b);
}

/// Serves requests from the global array allocation functions (operator new[] / delete[]); an
/// alignment above the default new alignment is honoured with the aligned forms. Always the same
/// address; takes no lock.
KELTO_CONTAINER_API memory_resource* new_delete_resource() noexcept;

/// Throws std::bad_alloc for every request (also for 0 bytes) and ignores every deallocation.
/// Always the same address; takes no lock.
KELTO_CONTAINER_API memory_resource* null_memory_resource() noexcept;

/// The process-wide default, read and written under the allocation core's global lock (which is
/// not recursive: do not call these while holding it). Starts as new_delete_resource().
KELTO_CONTAINER_API memory_resource* get_default_resource() noexcept;

/// Installs `r` (new_delete_resource() when `r` is null) and returns the previous default. The
/// caller keeps `r` alive for as long as anything may use it.
KELTO_CONTAINER_API memory_resource* set_default_resource(memory_resource* r) noexcept;

}  // namespace kelto::container::pmr
