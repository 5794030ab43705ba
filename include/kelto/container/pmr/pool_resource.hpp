// The pool implementation shared by unsynchronized_pool_resource and synchronized_pool_resource.
// Not meant for direct use: it is held by value inside the two resources.
//
// Pool i serves blocks of 16 << i bytes; a request goes to the smallest pool whose block holds it.
// Pools obtain chunks from upstream that hold 1, 2, 4, ... blocks up to max_blocks_per_chunk;
// blocks given back are kept for reuse and return to upstream only on release() or destruction.
// Requests above the largest pool block go to upstream one by one.
//
// Alignment: every block starts on an 8-byte boundary (upstream is asked for alignment 8). A
// request for a stricter alignment (a power of two above 8) is served from upstream on its own,
// padded so that the address handed out satisfies it, and is given back at once on deallocation
// with the same bytes and alignment. An alignment above 8 that is not a power of two is refused
// with std::bad_alloc.
#pragma once

#include <cstddef>

#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/pmr/pool_options.hpp"

namespace kelto::container::pmr {

namespace detail {

// Links of the large-block ring; a large block starts with these and its size.
struct ring_links {
  ring_links* next;
  ring_links* prev;
};

// One pool: three words.
struct block_pool {
  void* chunks;                       // newest chunk of this pool, or null
  void* free_list;                    // first free block, or null
  std::size_t next_blocks_per_chunk;  // blocks the next chunk should hold before capping
};

}  // namespace detail

/// The pools behind unsynchronized_pool_resource and synchronized_pool_resource, held by value
/// inside them; not a memory_resource and not meant for direct use. No lock.
class pool_resource {
 public:
  /// Default options, upstream get_default_resource() read here. Obtains nothing.
  pool_resource() noexcept;
  /// Default options and the given upstream, stored unchanged.
  explicit pool_resource(memory_resource* upstream) noexcept;
  /// The given options (adjusted as pool_options describes), upstream get_default_resource().
  explicit pool_resource(const pool_options& opts) noexcept;
  /// The given options and upstream. An explicitly null upstream makes every request that needs
  /// upstream memory throw std::bad_alloc.
  pool_resource(const pool_options& opts, memory_resource* upstream) noexcept;

  pool_resource(const pool_resource&) = delete;
  pool_resource& operator=(const pool_resource&) = delete;

  /// Gives all memory, the pool array included, back to upstream.
  virtual ~pool_resource();

  /// A block of at least `bytes` bytes aligned to `alignment`, from a pool or from upstream;
  /// throws std::bad_alloc (or what upstream throws) on failure.
  virtual void* do_allocate(std::size_t bytes, std::size_t alignment);
  /// Gives back a block from do_allocate with the same bytes and alignment: pooled blocks are
  /// kept for reuse, large and over-aligned ones go back to upstream at once.
  virtual void do_deallocate(void* p, std::size_t bytes, std::size_t alignment);

  /// Gives every chunk and large block back to upstream; the pool array stays.
  void release() noexcept;
  /// The resource chunks and large blocks come from (may be null if given so).
  memory_resource* upstream_resource() const noexcept { return upstream_; }
  /// The options in effect, after the adjustments pool_options describes.
  pool_options options() const noexcept { return options_; }
  /// Number of pools: one per power of two from 16 bytes to the largest pool block.
  std::size_t pool_count() const noexcept;
  /// The pool that serves `bytes`, or pool_count() when `bytes` is above the largest pool block.
  std::size_t pool_index(std::size_t bytes) const noexcept;
  /// Blocks the next chunk of pool `pool_idx` will hold; 1 before the first allocation or for an
  /// index out of range.
  std::size_t pool_next_blocks_per_chunk(std::size_t pool_idx) const noexcept;
  /// Block size of pool `pool_idx` in bytes: 16 << pool_idx.
  std::size_t pool_block(std::size_t pool_idx) const noexcept {
    return std::size_t(16) << pool_idx;
  }
  /// Free blocks pool `pool_idx` keeps for reuse (counted by a walk); 0 for an index out of range.
  std::size_t pool_cached_blocks(std::size_t pool_idx) const noexcept;

 private:
  // Everything but a pooled size with a free block ready: the pool array, refills, large and
  // over-aligned blocks, failures.
  [[gnu::noinline]] void* allocate_slow(std::size_t bytes, std::size_t alignment);
  void* upstream_allocate(std::size_t bytes);
  void create_pool_array();
  void refill(detail::block_pool& pool, std::size_t block_size);
  void* allocate_large(std::size_t bytes);
  void* allocate_overaligned(std::size_t bytes, std::size_t alignment);
  void unlink_and_free_large(detail::ring_links* node) noexcept;

  pool_options options_;
  memory_resource* upstream_;
  detail::ring_links ring_;
  detail::block_pool* pools_ = nullptr;
  std::size_t pool_count_ = 0;
};

}  // namespace kelto::container::pmr
