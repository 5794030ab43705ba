// The process-wide heap of kelto_container: allocation, release, aligned blocks, system memory and
// the spin locks the memory resources build on.
//
// Every block is aligned to 16 bytes and lives in a chunk whose size is a multiple of 16 (at least
// 32). Allocation failure returns null; a pointer that is not a live block, or a heap structure
// found corrupt, ends the process through abort().
#pragma once

#include <cstddef>

#include "kelto/container/api.hpp"

namespace kelto::container {

// A request of this many bytes or more always fails.
inline constexpr std::size_t vemalloc_request_limit = 0xFFFFFFFFFFFFFF80u;
// Alignment of every block handed out.
inline constexpr std::size_t vemalloc_block_alignment = 16;
// The smallest chunk: the chunk of a request of up to 24 bytes.
inline constexpr std::size_t vemalloc_min_chunk_size = 32;

// A block of at least `bytes` usable bytes, or null.
KELTO_CONTAINER_API void* vemalloc_malloc(std::size_t bytes);
// Returns a block to the heap; null does nothing.
KELTO_CONTAINER_API void vemalloc_free(void* block);
// A block of at least `bytes` bytes aligned to `alignment` (rounded up to a power of two of at
// least 32 when above 16), or null. Note the order: size first, alignment second.
KELTO_CONTAINER_API void* vemalloc_memalign(std::size_t bytes, std::size_t alignment);
// Usable bytes of a live block (no validation, no lock).
KELTO_CONTAINER_API std::size_t vemalloc_size(const void* block);
// Size of a live block's chunk (no validation, no lock).
KELTO_CONTAINER_API std::size_t vemalloc_chunksize(const void* block);
// Gives free memory at the end of the heap and wholly free segments back to the system, keeping
// `pad` bytes of room; 1 if anything was released, else 0.
KELTO_CONTAINER_API int vemalloc_trim(std::size_t pad);
// Bytes currently held from the system.
KELTO_CONTAINER_API std::size_t vemalloc_footprint();

// Lock blocks: a heap block whose first 32-bit word is a spin lock (0 free, 1 held). Null when
// the heap cannot supply the block.
KELTO_CONTAINER_API void* vemalloc_sync_create();
KELTO_CONTAINER_API void vemalloc_sync_destroy(void* sync);
// Takes the lock (spinning, sleeping 50 ms after every 64 failed attempts); always true.
KELTO_CONTAINER_API bool vemalloc_sync_lock(void* sync);
KELTO_CONTAINER_API void vemalloc_sync_unlock(void* sync);
// The process-wide lock (not recursive); always true.
KELTO_CONTAINER_API bool vemalloc_global_sync_lock();
KELTO_CONTAINER_API void vemalloc_global_sync_unlock();

}  // namespace kelto::container
