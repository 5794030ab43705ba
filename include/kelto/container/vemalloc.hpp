/// \file
/// The process-wide heap of kelto_container: allocation, release, aligned blocks, system memory and
/// the spin locks the memory resources build on.
///
/// Every block is aligned to 16 bytes and lives in a chunk whose size is a multiple of 16 (at least
/// 32). Allocation failure returns null; a pointer that is not a live block, or a heap structure
/// found corrupt, ends the process through abort().
#pragma once

#include <cstddef>

#include "kelto/container/api.hpp"

/// Result of vemalloc_allocation_command: the resulting block (null on failure) and whether it is
/// the caller's block grown where it lies (1), possibly starting earlier, or not (0).
struct kelto_cont_command_ret_impl {
  void* block;   ///< The resulting block, or null on failure.
  int in_place;  ///< 1 when `block` is the caller's block grown where it lies, else 0.
};

/// A chain of blocks linked through their first word, owned by the caller. A fresh chain is
/// {0, nullptr, &chain.root}: `root` holds the first block, `last` the address of the last
/// block's link word (the address of `root` while the chain is empty).
struct kelto_cont_memchain_impl {
  std::size_t count;  ///< Number of blocks in the chain.
  void* root;         ///< The first block, or null while the chain is empty.
  void** last;        ///< Address of the last block's link word (`&root` while empty).
};

/// Heap statistics: the highest and the current bytes held from the system, and the bytes held
/// less the free space found by a walk of the heap.
struct kelto_cont_malloc_stats_impl {
  std::size_t peak_footprint;  ///< Highest number of bytes ever held from the system.
  std::size_t footprint;       ///< Bytes currently held from the system.
  std::size_t used_bytes;      ///< Bytes held less the free space found by a walk of the heap.
};

namespace kelto::container {

/// A request of this many bytes or more always fails.
inline constexpr std::size_t vemalloc_request_limit = 0xFFFFFFFFFFFFFF80u;
/// Alignment of every block handed out.
inline constexpr std::size_t vemalloc_block_alignment = 16;
/// The smallest chunk: the chunk of a request of up to 24 bytes.
inline constexpr std::size_t vemalloc_min_chunk_size = 32;

/// A block of at least `bytes` usable bytes, or null.
KELTO_CONTAINER_API void* vemalloc_malloc(std::size_t bytes);
/// Returns a block to the heap; null does nothing.
KELTO_CONTAINER_API void vemalloc_free(void* block);
/// A block of at least `bytes` bytes aligned to `alignment` (rounded up to a power of two of at
/// least 32 when above 16), or null. Note the order: size first, alignment second.
KELTO_CONTAINER_API void* vemalloc_memalign(std::size_t bytes, std::size_t alignment);
/// Usable bytes of a live block (no validation, no lock).
KELTO_CONTAINER_API std::size_t vemalloc_size(const void* block);
/// Size of a live block's chunk (no validation, no lock).
KELTO_CONTAINER_API std::size_t vemalloc_chunksize(const void* block);
/// Gives free memory at the end of the heap and wholly free segments back to the system, keeping
/// `pad` bytes of room; 1 if anything was released, else 0.
KELTO_CONTAINER_API int vemalloc_trim(std::size_t pad);
/// Bytes currently held from the system.
KELTO_CONTAINER_API std::size_t vemalloc_footprint();

/// Makes a lock block: a heap block whose first 32-bit word is a spin lock (0 free, 1 held). Null
/// when the heap cannot supply the block.
KELTO_CONTAINER_API void* vemalloc_sync_create();
/// Frees a lock block made by vemalloc_sync_create.
KELTO_CONTAINER_API void vemalloc_sync_destroy(void* sync);
/// Takes the lock (spinning, sleeping 50 ms after every 64 failed attempts); always true.
KELTO_CONTAINER_API bool vemalloc_sync_lock(void* sync);
/// Releases a lock block taken with vemalloc_sync_lock.
KELTO_CONTAINER_API void vemalloc_sync_unlock(void* sync);
/// The process-wide lock (not recursive); always true.
KELTO_CONTAINER_API bool vemalloc_global_sync_lock();
/// Releases the process-wide lock taken with vemalloc_global_sync_lock.
KELTO_CONTAINER_API void vemalloc_global_sync_unlock();

// ---- In-place commands

// Command bits; other bits are ignored. A command with CMD_SHRINK or CMD_SHRINK_PROBE is a shrink.
/// Command bit: a new block may be allocated.
inline constexpr unsigned int CMD_NEW_BLOCK = 0x01;
/// Command bit: `reuse` may grow into what follows it.
inline constexpr unsigned int CMD_GROW_FORWARD = 0x02;
/// Command bit: `reuse` may grow into a free predecessor.
inline constexpr unsigned int CMD_GROW_BACKWARD = 0x04;
/// Command bit: shrink `reuse` where it lies.
inline constexpr unsigned int CMD_SHRINK = 0x08;
/// Command bit: report the size a shrink would give, changing nothing.
inline constexpr unsigned int CMD_SHRINK_PROBE = 0x40;

/// Grows `reuse` in place (forwards, or backwards by whole steps of `object_size` objects keeping
/// the 16-byte alignment), or allocates a new block of `preferred` bytes, else `limit` bytes.
/// For growth `limit` is the smallest acceptable size and `preferred` (>= limit) the wish; for a
/// shrink `preferred` is the size to shrink to and `limit` the largest acceptable one. `received`
/// gets a usable size. The heap never moves data: after a backward growth the returned block
/// starts before `reuse` and the caller moves the contents. A backward growth needs a wanted size
/// that is a whole number of objects (and `object_size` > 0); otherwise only that growth fails.
KELTO_CONTAINER_API kelto_cont_command_ret_impl
vemalloc_allocation_command(unsigned int command, std::size_t object_size, std::size_t limit,
                            std::size_t preferred, std::size_t* received, void* reuse);
/// A new block of `preferred` bytes, else of `minimum` bytes, or null.
KELTO_CONTAINER_API void* vemalloc_alloc(std::size_t minimum, std::size_t preferred,
                                         std::size_t* received);
/// Grows (or cuts down) a block where it lies to between `minimum` and `maximum` bytes; 1 on
/// success with the usable size in `received`, 0 (nothing changed) otherwise, also when
/// `maximum` < `minimum`.
KELTO_CONTAINER_API int vemalloc_grow(void* block, std::size_t minimum, std::size_t maximum,
                                      std::size_t* received);
/// Shrinks a block where it lies to `minimum` bytes (at most `maximum`); with `commit` 0 only
/// reports the size it would get. 1 on success, 0 otherwise.
KELTO_CONTAINER_API int vemalloc_shrink(void* block, std::size_t minimum, std::size_t maximum,
                                        std::size_t* received, int commit);

// ---- Bulk allocation

/// Appends `count` blocks of `element_size` bytes to `chain`, cut from blocks of `per_block`
/// elements (0: about 4096 bytes; all ones: one block). 1 on success; 0 on failure, with the chain
/// as it was on entry.
KELTO_CONTAINER_API int vemalloc_multialloc_nodes(std::size_t count, std::size_t element_size,
                                                  std::size_t per_block,
                                                  kelto_cont_memchain_impl* chain);
/// Appends `count` blocks, block i holding lengths[i] elements of `element_size` bytes, cut from
/// blocks of `per_block` * `element_size` bytes (0: 4096 bytes; all ones: one block).
KELTO_CONTAINER_API int vemalloc_multialloc_arrays(std::size_t count, const std::size_t* lengths,
                                                   std::size_t element_size, std::size_t per_block,
                                                   kelto_cont_memchain_impl* chain);
/// Frees every block of `chain`, merging neighbours first; the chain record is not modified.
KELTO_CONTAINER_API void vemalloc_multidealloc(kelto_cont_memchain_impl* chain);

// ---- Statistics, checks and tuning

/// vemalloc_mallopt parameter: free bytes at the top of the heap above which the heap trims.
inline constexpr int PARAM_TRIM_THRESHOLD = -1;
/// vemalloc_mallopt parameter: the unit (bytes) in which memory is obtained from the system.
inline constexpr int PARAM_GRANULARITY = -2;
/// vemalloc_mallopt parameter: requests of at least this many bytes get a mapping of their own.
inline constexpr int PARAM_DIRECT_MAP_THRESHOLD = -3;

/// Peak and current footprint and the bytes not free; zeros while the heap has no memory.
KELTO_CONTAINER_API kelto_cont_malloc_stats_impl vemalloc_malloc_stats();
/// Footprint less the top, the free chunks and 80 bytes per free chunk (walks the heap; never
/// below 0).
KELTO_CONTAINER_API std::size_t vemalloc_allocated_memory();
/// Sum of the chunk sizes of all live blocks (one load).
KELTO_CONTAINER_API std::size_t vemalloc_in_use_memory();
/// 1 when no block is live, else 0.
KELTO_CONTAINER_API int vemalloc_all_deallocated();
/// Always 1 (makes sure the parameters are initialised).
KELTO_CONTAINER_API int vemalloc_malloc_check();
/// Sets a parameter (value widened with its sign: -1 is the largest size); 1 if set, 0 for an
/// unknown parameter or a granularity that is not a power of two of at least the page size.
KELTO_CONTAINER_API int vemalloc_mallopt(int parameter, int value);

}  // namespace kelto::container
