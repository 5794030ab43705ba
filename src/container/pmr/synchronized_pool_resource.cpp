#include "kelto/container/pmr/synchronized_pool_resource.hpp"

#include <typeinfo>

#include "common/debug_assert.hpp"
#include "container/pmr/bad_alloc.hpp"
#include "kelto/container/vemalloc.hpp"

namespace kelto::container::pmr {

namespace {

// Holds a lock block for one scope, also when the pool throws.
class lock_guard {
 public:
  explicit lock_guard(void* handle) noexcept : handle_(handle) { vemalloc_sync_lock(handle_); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  ~lock_guard() { vemalloc_sync_unlock(handle_); }

 private:
  void* handle_;
};

// The lock block, created on first use. Two threads may make their first request together: one
// block wins the compare-and-swap, the other is destroyed.
void* lock_handle(std::atomic<void*>& mutex) {
  void* handle = mutex.load(std::memory_order_acquire);
  if (handle != nullptr) return handle;
  void* created = vemalloc_sync_create();
  if (created == nullptr) detail::throw_bad_alloc();
  if (mutex.compare_exchange_strong(handle, created, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return created;
  }
  vemalloc_sync_destroy(created);
  return handle;
}

}  // namespace

synchronized_pool_resource::synchronized_pool_resource() = default;

synchronized_pool_resource::synchronized_pool_resource(memory_resource* upstream)
    : pool_(upstream) {}

synchronized_pool_resource::synchronized_pool_resource(const pool_options& opts) : pool_(opts) {}

synchronized_pool_resource::synchronized_pool_resource(const pool_options& opts,
                                                       memory_resource* upstream)
    : pool_(opts, upstream) {}

// The lock block goes first; the pool member then gives all memory back to upstream.
synchronized_pool_resource::~synchronized_pool_resource() {
  if (void* handle = mutex_.load(std::memory_order_acquire)) vemalloc_sync_destroy(handle);
}

void* synchronized_pool_resource::do_allocate(std::size_t bytes, std::size_t alignment) {
  lock_guard guard(lock_handle(mutex_));
  return pool_.do_allocate(bytes, alignment);
}

void synchronized_pool_resource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  void* handle = mutex_.load(std::memory_order_acquire);
  if (handle == nullptr) {
    // Nothing was ever allocated here, so `p` cannot come from this resource.
    KELTO_DEBUG_FAIL("synchronized_pool_resource: deallocation before any allocation");
    return;
  }
  lock_guard guard(handle);
  pool_.do_deallocate(p, bytes, alignment);
}

void synchronized_pool_resource::release() {
  if (mutex_.load(std::memory_order_acquire) == nullptr) return;
  pool_.release();
}

memory_resource* synchronized_pool_resource::upstream_resource() const {
  return pool_.upstream_resource();
}

pool_options synchronized_pool_resource::options() const { return pool_.options(); }

std::size_t synchronized_pool_resource::pool_count() const { return pool_.pool_count(); }

std::size_t synchronized_pool_resource::pool_index(std::size_t bytes) const {
  return pool_.pool_index(bytes);
}

std::size_t synchronized_pool_resource::pool_next_blocks_per_chunk(std::size_t pool_idx) const {
  return pool_.pool_next_blocks_per_chunk(pool_idx);
}

std::size_t synchronized_pool_resource::pool_block(std::size_t pool_idx) const {
  return pool_.pool_block(pool_idx);
}

std::size_t synchronized_pool_resource::pool_cached_blocks(std::size_t pool_idx) const {
  return pool_.pool_cached_blocks(pool_idx);
}

bool synchronized_pool_resource::do_is_equal(const memory_resource& other) const noexcept {
  return dynamic_cast<const synchronized_pool_resource*>(&other) == this;
}

}  // namespace kelto::container::pmr
