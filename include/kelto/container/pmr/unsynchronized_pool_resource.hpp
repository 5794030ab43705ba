// Pools of fixed-size blocks for small requests, upstream for large ones; no lock, one thread at a
// time. See pool_resource.hpp for the pool behaviour and the handling of stricter alignments.
#pragma once

#include <cstddef>

#include "kelto/container/api.hpp"
#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/pmr/pool_options.hpp"
#include "kelto/container/pmr/pool_resource.hpp"

namespace kelto::container::pmr {

/// Pools of fixed-size blocks for small requests, upstream for large ones; no lock, one thread at
/// a time.
class KELTO_CONTAINER_API unsynchronized_pool_resource : public memory_resource {
 public:
  /// Without an upstream argument the resource takes get_default_resource() here. An upstream
  /// passed explicitly is stored unchanged; a null one makes every request that needs upstream
  /// memory throw std::bad_alloc.
  unsynchronized_pool_resource();
  /// Default options; `upstream` is stored unchanged (null makes upstream requests throw).
  explicit unsynchronized_pool_resource(memory_resource* upstream);
  /// The given options; upstream get_default_resource(), read here.
  explicit unsynchronized_pool_resource(const pool_options& opts);
  /// The given options; `upstream` is stored unchanged (null makes upstream requests throw).
  unsynchronized_pool_resource(const pool_options& opts, memory_resource* upstream);

  unsynchronized_pool_resource(const unsynchronized_pool_resource&) = delete;
  unsynchronized_pool_resource& operator=(const unsynchronized_pool_resource&) = delete;

  /// Gives all memory back to upstream.
  ~unsynchronized_pool_resource() override;

  /// Gives every chunk and large block back to upstream; the pool array stays.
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
  /// A block from the pool that fits, or from upstream for large or over-aligned requests; throws
  /// std::bad_alloc (or what upstream throws) on failure.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  /// Pooled blocks are kept for reuse; large and over-aligned ones go back to upstream at once.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  /// True only when `other` is this very resource.
  bool do_is_equal(const memory_resource& other) const noexcept override;

 private:
  pool_resource pool_;
};

}  // namespace kelto::container::pmr
