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

class KELTO_CONTAINER_API synchronized_pool_resource : public memory_resource {
 public:
  // Upstream rules as for unsynchronized_pool_resource. Construction obtains nothing.
  synchronized_pool_resource();
  explicit synchronized_pool_resource(memory_resource* upstream);
  explicit synchronized_pool_resource(const pool_options& opts);
  synchronized_pool_resource(const pool_options& opts, memory_resource* upstream);

  synchronized_pool_resource(const synchronized_pool_resource&) = delete;
  synchronized_pool_resource& operator=(const synchronized_pool_resource&) = delete;

  // Destroys the lock block first, then gives all memory back to upstream.
  ~synchronized_pool_resource() override;

  void release();
  memory_resource* upstream_resource() const;
  pool_options options() const;
  std::size_t pool_count() const;
  std::size_t pool_index(std::size_t bytes) const;
  std::size_t pool_next_blocks_per_chunk(std::size_t pool_idx) const;
  std::size_t pool_block(std::size_t pool_idx) const;
  std::size_t pool_cached_blocks(std::size_t pool_idx) const;

 protected:
  // Throws std::bad_alloc when the lock block cannot be created; a later request tries again.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override;

 private:
  pool_resource pool_;
  // The lock block from vemalloc_sync_create(); null until the first allocation. Published with a
  // compare-and-swap so that two threads making their first request together share one block.
  std::atomic<void*> mutex_{nullptr};
};

}  // namespace kelto::container::pmr
