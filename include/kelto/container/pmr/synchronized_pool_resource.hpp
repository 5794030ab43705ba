// The pool resource made safe for allocation and deallocation from several threads: every
// allocation and deallocation runs under the resource's own lock, a lock block of the allocation
// core created on the first allocation. release(), the destructor and the queries take no lock;
// no other thread may allocate or deallocate while they run. Upstream is called with the lock held
// and must not call back into the same resource.
#pragma once

#include <atomic>
#include <cstddef>

#include "kelto/container/api.hpp"
#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/pmr/pool_options.hpp"
#include "kelto/container/pmr/pool_resource.hpp"

namespace kelto::container::pmr {

/// Pools of fixed-size blocks for small requests, upstream for large ones; allocation and
/// deallocation may run from several threads at once, each under the resource's own lock.
/// release(), the destructor and the queries take no lock.
class KELTO_CONTAINER_API synchronized_pool_resource : public memory_resource {
 public:
  /// Upstream rules as for unsynchronized_pool_resource. Construction obtains nothing.
  synchronized_pool_resource();
  /// Default options; `upstream` is stored unchanged (null makes upstream requests throw).
  explicit synchronized_pool_resource(memory_resource* upstream);
  /// The given options; upstream get_default_resource(), read here.
  explicit synchronized_pool_resource(const pool_options& opts);
  /// The given options; `upstream` is stored unchanged (null makes upstream requests throw).
  synchronized_pool_resource(const pool_options& opts, memory_resource* upstream);

  synchronized_pool_resource(const synchronized_pool_resource&) = delete;
  synchronized_pool_resource& operator=(const synchronized_pool_resource&) = delete;

  /// Destroys the lock block first, then gives all memory back to upstream.
  ~synchronized_pool_resource() override;

  /// Gives every chunk and large block back to upstream; the pool array stays. Takes no lock.
  void release();
  /// The resource chunks and large blocks come from.
  memory_resource* upstream_resource() const;
  /// The options in effect, after the adjustments pool_options describes.
  pool_options options() const;
  /// Number of pools: one per power of two from 16 bytes to the largest pool block.
  std::size_t pool_count() const;
  /// The pool that serves `bytes`, or pool_count() when `bytes` is above the largest pool block.
  std::size_t pool_index(std::size_t bytes) const;
  /// Blocks the next chunk of pool `pool_idx` will hold; 1 before the first allocation.
  std::size_t pool_next_blocks_per_chunk(std::size_t pool_idx) const;
  /// 16 << pool_idx; meaningful for indexes below pool_count().
  std::size_t pool_block(std::size_t pool_idx) const;
  /// Free blocks pool `pool_idx` keeps for reuse; 0 for an index out of range.
  std::size_t pool_cached_blocks(std::size_t pool_idx) const;

 protected:
  /// Allocates under the lock as pool_resource does. Throws std::bad_alloc when the lock block
  /// cannot be created; a later request tries again.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  /// Gives a block back under the lock: pooled blocks are kept, others go back to upstream.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  /// True only when `other` is this very resource.
  bool do_is_equal(const memory_resource& other) const noexcept override;

 private:
  pool_resource pool_;
  // The lock block from vemalloc_sync_create(); null until the first allocation. Published with a
  // compare-and-swap so that two threads making their first request together share one block.
  std::atomic<void*> mutex_{nullptr};
};

}  // namespace kelto::container::pmr
