// The process heap and the exported vemalloc_* functions, which forward to it.
#include "container/process_heap.hpp"

#include <type_traits>

#include "heap/release.hpp"
#include "kelto/container/vemalloc.hpp"

namespace kelto::container::detail {

// The process instance is zero at load: constructing it is a constant expression.
static_assert(std::is_trivially_destructible_v<heap>);
// A static_assert condition must be a constant expression, so a member default that needs run-time
// code stops the build here.
static_assert((static_cast<void>(heap{}), true), "the heap must be constant-initialised");

// Static constructors elsewhere may allocate before this file's turn, and destructors run at exit
// may still free blocks.
heap process_heap;

}  // namespace kelto::container::detail

namespace kelto::container {

using detail::process_heap;

void* vemalloc_malloc(std::size_t bytes) { return process_heap.malloc(bytes); }

void vemalloc_free(void* block) { process_heap.release(block); }

void* vemalloc_memalign(std::size_t bytes, std::size_t alignment) {
  return process_heap.memalign(bytes, alignment);
}

// Goes straight to the block's tag, without the lock or the live_chunk check, so the block must be
// live.
std::size_t vemalloc_size(const void* block) { return detail::chunk::of(block)->usable(); }

std::size_t vemalloc_chunksize(const void* block) { return detail::chunk::of(block)->size(); }

int vemalloc_trim(std::size_t pad) { return process_heap.trim(pad); }

std::size_t vemalloc_footprint() { return process_heap.current_footprint(); }

void* vemalloc_sync_create() { return process_heap.sync_create(); }

void vemalloc_sync_destroy(void* sync) { process_heap.sync_destroy(sync); }

// Spins on the block's own 32-bit word and leaves the heap lock alone; the result is true on every
// return.
bool vemalloc_sync_lock(void* sync) {
  detail::spin_acquire(static_cast<std::uint32_t*>(sync));
  return true;
}

void vemalloc_sync_unlock(void* sync) { detail::spin_release(static_cast<std::uint32_t*>(sync)); }

bool vemalloc_global_sync_lock() { return process_heap.global_sync_lock(); }

void vemalloc_global_sync_unlock() { process_heap.global_sync_unlock(); }

// For a shrink, `preferred` is the target size and `limit` its upper bound. Otherwise growth to
// `preferred` is tried first, then a new block, then growth to `limit`. After backward growth the
// returned address differs from `reuse`.
kelto_cont_command_ret_impl vemalloc_allocation_command(unsigned int command,
                                                        std::size_t object_size, std::size_t limit,
                                                        std::size_t preferred,
                                                        std::size_t* received, void* reuse) {
  return process_heap.allocation_command(command, object_size, limit, preferred, received, reuse);
}

// With no block to reuse, only the new-block step can run; `preferred` below `minimum` gives null.
void* vemalloc_alloc(std::size_t minimum, std::size_t preferred, std::size_t* received) {
  return process_heap.allocation_command(CMD_NEW_BLOCK, 1, minimum, preferred, received, nullptr)
      .block;
}

// Grows forward only, so the address stays; on failure `*received` is not written.
int vemalloc_grow(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received) {
  return process_heap.grow(block, minimum, maximum, received);
}

// With `commit` 0 nothing is cut, and `*received` tells what a real shrink would leave.
int vemalloc_shrink(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received,
                    int commit) {
  return process_heap.shrink(block, minimum, maximum, received, commit);
}

// With `per_block` 0, elements of chunk size 48 go 4096 / 48 = 85 to a chunk, so 200 of them take
// chunks of 85, 85 and 30. Failure returns 0 with the chain restored.
int vemalloc_multialloc_nodes(std::size_t count, std::size_t element_size, std::size_t per_block,
                              kelto_cont_memchain_impl* chain) {
  return process_heap.multialloc_nodes(count, element_size, per_block, chain);
}

// `lengths` and `per_block` count elements, not bytes or arrays.
int vemalloc_multialloc_arrays(std::size_t count, const std::size_t* lengths,
                               std::size_t element_size, std::size_t per_block,
                               kelto_cont_memchain_impl* chain) {
  return process_heap.multialloc_arrays(count, lengths, element_size, per_block, chain);
}

// The chain header is only read, so the caller must reset it before using it again.
void vemalloc_multidealloc(kelto_cont_memchain_impl* chain) { process_heap.multidealloc(chain); }

kelto_cont_malloc_stats_impl vemalloc_malloc_stats() { return process_heap.malloc_stats(); }

std::size_t vemalloc_allocated_memory() { return process_heap.allocated_memory(); }

std::size_t vemalloc_in_use_memory() { return process_heap.in_use(); }

int vemalloc_all_deallocated() { return process_heap.in_use() == 0 ? 1 : 0; }

// The 1 is constant: no chunk is examined.
int vemalloc_malloc_check() {
  process_heap.ensure_initialized();
  return 1;
}

int vemalloc_mallopt(int parameter, int value) { return process_heap.mallopt(parameter, value); }

}  // namespace kelto::container
