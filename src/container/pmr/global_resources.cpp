// The new/delete and null resources and the process-wide default resource.
#include <cstdint>
#include <new>

#include "common/bits.hpp"
#include "container/pmr/bad_alloc.hpp"
#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/vemalloc.hpp"

namespace kelto::container::pmr {

namespace {

class new_delete_resource_imp final : public memory_resource {
 public:
  constexpr new_delete_resource_imp() noexcept = default;

 protected:
  // Alignments up to the default new alignment come from plain operator new[]; stricter ones
  // from the aligned form, and deallocation picks the form that allocated.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new[](bytes);
    // The run-time's aligned form rounds the size up to the alignment, which can wrap around
    // for sizes near the top of the range and hand out a tiny block.
    if (!is_power_of_two(alignment) || bytes > SIZE_MAX - alignment) detail::throw_bad_alloc();
    return ::operator new[](bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete[](p);
    } else {
      ::operator delete[](p, std::align_val_t(alignment));
    }
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return &other == this; }
};

struct null_memory_resource_imp final : memory_resource {
  constexpr null_memory_resource_imp() noexcept = default;

 protected:
  void* do_allocate(std::size_t, std::size_t) override { detail::throw_bad_alloc(); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return &other == this; }
};

// Static storage that is constant-initialised and never destroyed, so the resources stay usable
// while other libraries' static objects are destroyed.
template <class R>
union forever {
  R object;
  constexpr forever() noexcept : object() {}
  ~forever() {}
};

forever<new_delete_resource_imp> new_delete_object;
forever<null_memory_resource_imp> null_object;
memory_resource* default_resource = &new_delete_object.object;

}  // namespace

memory_resource* new_delete_resource() noexcept { return &new_delete_object.object; }

memory_resource* null_memory_resource() noexcept { return &null_object.object; }

memory_resource* get_default_resource() noexcept {
  vemalloc_global_sync_lock();
  memory_resource* r = default_resource;
  vemalloc_global_sync_unlock();
  return r;
}

memory_resource* set_default_resource(memory_resource* r) noexcept {
  memory_resource* next = r != nullptr ? r : &new_delete_object.object;
  vemalloc_global_sync_lock();
  memory_resource* previous = default_resource;
  default_resource = next;
  vemalloc_global_sync_unlock();
  return previous;
}

}  // namespace kelto::container::pmr
