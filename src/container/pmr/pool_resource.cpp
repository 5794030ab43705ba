// The pool implementation and the unsynchronized pool resource that forwards to it.
#include "kelto/container/pmr/pool_resource.hpp"

#include <cstdint>
#include <typeinfo>

#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "container/pmr/bad_alloc.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"

namespace kelto::container::pmr {

namespace {

// Passed with each upstream request and repeated when the memory is returned, so both sides of the
// pair agree.
constexpr std::size_t upstream_alignment = memory_resource::default_alignment;
// Block size of pool 0. The literals 3 and 4 in the pool arithmetic below follow from log2(16) = 4
// and must change with it. A block must also be large enough for the pointer that next_free()
// keeps in it.
constexpr std::size_t smallest_block = 16;
constexpr std::size_t default_max_blocks_per_chunk = 32;
constexpr std::size_t default_largest_block = 4096;

struct chunk_header {
  chunk_header* next;  // the chunk of the same pool obtained before this one, or null
  std::size_t size;    // size of the whole chunk, header included
};

// links must stay the first member: ring nodes are cast back to large_header, and the node's
// address is also the address returned to upstream.
struct large_header {
  detail::ring_links links;
  std::size_t size;  // size of the whole upstream block, header included
};

// Both header sizes are multiples of 8, so what follows a header keeps the 8-byte alignment of the
// upstream block.
static_assert(sizeof(detail::block_pool) == 24 && sizeof(chunk_header) == 16 &&
                  sizeof(large_header) == 24,
              "the pool layouts are fixed");

constexpr std::size_t chunk_header_size = sizeof(chunk_header);
constexpr std::size_t large_header_size = sizeof(large_header);

// n must not be 0, which the bit scan does not accept. For 4096 there are 51 leading zeros, giving
// 12.
unsigned log2_floor(std::size_t n) noexcept {
  return 63u - static_cast<unsigned>(compiler::count_leading_zeros(static_cast<std::uint64_t>(n)));
}

// ceil(log2(n)) for n >= 2.
unsigned log2_ceil(std::size_t n) noexcept { return log2_floor(n - 1) + 1; }

// Zero or an excessive value selects the default for either option. The block limit is then raised
// to at least 16 and rounded up to a power of two, so that it is exactly the block size of the
// last pool: 100 becomes 128, 5 becomes 16 and 5000 becomes 4096.
pool_options normalize(const pool_options& in) noexcept {
  pool_options out = in;
  if (out.max_blocks_per_chunk == 0 || out.max_blocks_per_chunk > default_max_blocks_per_chunk) {
    out.max_blocks_per_chunk = default_max_blocks_per_chunk;
  }
  std::size_t largest = out.largest_required_pool_block;
  if (largest == 0 || largest > default_largest_block) largest = default_largest_block;
  if (largest < smallest_block) largest = smallest_block;
  out.largest_required_pool_block = std::size_t(1) << log2_ceil(largest);
  return out;
}

// A free block holds the link to the next one in its own first bytes, so the free list costs no
// extra memory. Only a block that is not handed out may be passed, since writing the link
// overwrites its contents.
void*& next_free(void* block) noexcept { return *static_cast<void**>(block); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// pool_resource

pool_resource::pool_resource() noexcept : pool_resource(pool_options(), get_default_resource()) {}

// The pointer is kept as given: null is not replaced by the default resource, and shows up only
// when memory is first requested.
pool_resource::pool_resource(memory_resource* upstream) noexcept
    : pool_resource(pool_options(), upstream) {}

pool_resource::pool_resource(const pool_options& opts) noexcept
    : pool_resource(opts, get_default_resource()) {}

// An empty ring is the sentinel linked to itself, so insertion and removal never have to test for
// null neighbours.
pool_resource::pool_resource(const pool_options& opts, memory_resource* upstream) noexcept
    : options_(normalize(opts)), upstream_(upstream), ring_{&ring_, &ring_} {}

// release() walks the pool array, so it must run before the array is returned. The array itself is
// given back only here, with the size create_pool_array() asked for.
pool_resource::~pool_resource() {
  release();
  if (pools_ != nullptr) {
    upstream_->deallocate(pools_, pool_count_ * sizeof(detail::block_pool), upstream_alignment);
  }
}

// Until the array exists the count is derived from the options: a limit of 4096 gives 12 - 3 = 9
// pools, with blocks of 16 up to 4096 bytes.
std::size_t pool_resource::pool_count() const noexcept {
  if (pools_ != nullptr) return pool_count_;
  return log2_floor(options_.largest_required_pool_block) - 3;
}

// Pool i serves blocks of 16 << i bytes. A request for 100 bytes gives 7 - 4 = 3, the pool of
// 128-byte blocks; 16 gives 0 and 17 gives 1. A size above the limit yields pool_count(), one past
// the last index.
std::size_t pool_resource::pool_index(std::size_t bytes) const noexcept {
  if (bytes > options_.largest_required_pool_block) return pool_count();
  if (bytes <= smallest_block) return 0;
  return log2_ceil(bytes) - 4;
}

std::size_t pool_resource::pool_next_blocks_per_chunk(std::size_t pool_idx) const noexcept {
  if (pools_ == nullptr || pool_idx >= pool_count_) return 1;
  return pools_[pool_idx].next_blocks_per_chunk;
}

// Counts by walking the free list, so the cost grows with the number of cached blocks.
std::size_t pool_resource::pool_cached_blocks(std::size_t pool_idx) const noexcept {
  if (pools_ == nullptr || pool_idx >= pool_count_) return 0;
  std::size_t count = 0;
  for (void* b = pools_[pool_idx].free_list; b != nullptr; b = next_free(b)) ++count;
  return count;
}

void* pool_resource::upstream_allocate(std::size_t bytes) {
  // A resource built with an explicitly null upstream has nowhere to get memory from.
  if (upstream_ == nullptr) detail::throw_bad_alloc();
  return upstream_->allocate(bytes, upstream_alignment);
}

void pool_resource::create_pool_array() {
  const std::size_t count = pool_count();
  auto* pools =
      static_cast<detail::block_pool*>(upstream_allocate(count * sizeof(detail::block_pool)));
  for (std::size_t i = 0; i < count; ++i) pools[i] = detail::block_pool{nullptr, nullptr, 1};
  // Assigned only after the upstream request has succeeded: if that throws, pools_ stays null and
  // the next allocation tries again.
  pools_ = pools;
  pool_count_ = count;
}

// Obtains one chunk and threads its blocks onto the free list. The pool is not touched until
// upstream has delivered, so an exception leaves it as it was.
void pool_resource::refill(detail::block_pool& pool, std::size_t block_size) {
  const std::size_t max_blocks = options_.max_blocks_per_chunk;
  std::size_t n = pool.next_blocks_per_chunk < max_blocks ? pool.next_blocks_per_chunk : max_blocks;
  // Limits n so that n * block_size cannot wrap; the next line leaves room for the header as well.
  if (n > SIZE_MAX / block_size) n = SIZE_MAX / block_size;
  if (n * block_size > SIZE_MAX - chunk_header_size) detail::throw_bad_alloc();

  const std::size_t size = n * block_size + chunk_header_size;
  auto* chunk = static_cast<chunk_header*>(upstream_allocate(size));
  chunk->next = static_cast<chunk_header*>(pool.chunks);
  chunk->size = size;
  pool.chunks = chunk;

  // Lowest address pushed first, so the highest is handed out first.
  char* block = reinterpret_cast<char*>(chunk) + chunk_header_size;
  void* free_list = pool.free_list;
  for (std::size_t k = 0; k < n; ++k, block += block_size) {
    next_free(block) = free_list;
    free_list = block;
  }
  pool.free_list = free_list;
  // Doubles up to the limit: 1, 2, 4, 8, 16, 32 with a limit of 32, and 1, 2, 4, 8, 10 with a
  // limit of 10. Comparing with half the limit first means the doubled value never exceeds it.
  pool.next_blocks_per_chunk = n > max_blocks / 2 ? max_blocks : 2 * n;
}

// Requests above the pool limit each get an upstream block of their own, entered in the ring so
// that release() can find it.
void* pool_resource::allocate_large(std::size_t bytes) {
  if (bytes > SIZE_MAX - large_header_size) detail::throw_bad_alloc();
  const std::size_t size = bytes + large_header_size;
  auto* header = static_cast<large_header*>(upstream_allocate(size));
  header->links.next = ring_.next;
  header->links.prev = &ring_;
  header->size = size;
  // The old first node must be updated before ring_.next is overwritten, because that is the only
  // way to reach it.
  ring_.next->prev = &header->links;
  ring_.next = &header->links;
  return reinterpret_cast<char*>(header) + large_header_size;
}

// A block for an alignment above 8: the ring header sits at the start of the upstream block as
// for every large block, the address handed out is the first multiple of `alignment` at least 32
// bytes in, and the word just before it points back at the header.
void* pool_resource::allocate_overaligned(std::size_t bytes, std::size_t alignment) {
  if (bytes > SIZE_MAX - large_header_size - alignment) detail::throw_bad_alloc();
  const std::size_t size = bytes + large_header_size + alignment;
  auto* header = static_cast<large_header*>(upstream_allocate(size));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(header);
  // The 8 extra bytes hold the back pointer. With start 4104 and alignment 16, 4104 + 32 + 15 =
  // 4151 rounds down to 4144, which is 40 bytes in. That equals the 24 + 16 added to the size, the
  // worst case for a start on an 8-byte boundary, so the requested bytes still fit.
  const std::uintptr_t user = (start + large_header_size + 8 + alignment - 1) & ~(alignment - 1);
  reinterpret_cast<large_header**>(user)[-1] = header;
  header->links.next = ring_.next;
  header->links.prev = &ring_;
  header->size = size;
  ring_.next->prev = &header->links;
  ring_.next = &header->links;
  return reinterpret_cast<void*>(user);
}

// Unlinking comes first because the links lie inside the block being returned. The size recorded
// in the header is used, not the caller's, since it includes the header and any alignment slack.
void pool_resource::unlink_and_free_large(detail::ring_links* node) noexcept {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  upstream_->deallocate(node, reinterpret_cast<large_header*>(node)->size, upstream_alignment);
}

void* pool_resource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // The common case: a pooled size with a free block ready.
  if (KELTO_LIKELY(alignment <= upstream_alignment && pools_ != nullptr &&
                   bytes <= options_.largest_required_pool_block)) {
    // Same arithmetic as pool_index(), without the limit test already made above. A request for 0
    // bytes takes a block from pool 0.
    detail::block_pool& pool = pools_[bytes <= smallest_block ? 0 : log2_ceil(bytes) - 4];
    if (void* block = pool.free_list; KELTO_LIKELY(block != nullptr)) {
      pool.free_list = next_free(block);
      return block;
    }
  }
  return allocate_slow(bytes, alignment);
}

// Handles whatever the fast path could not: first use, an empty pool, large sizes and strict
// alignments. The power-of-two test comes before any allocation, and the address mask in
// allocate_overaligned() depends on it.
void* pool_resource::allocate_slow(std::size_t bytes, std::size_t alignment) {
  const bool overaligned = alignment > upstream_alignment;
  if (overaligned && !is_power_of_two(alignment)) detail::throw_bad_alloc();
  if (pools_ == nullptr) create_pool_array();
  if (overaligned) return allocate_overaligned(bytes, alignment);
  if (bytes > options_.largest_required_pool_block) return allocate_large(bytes);

  const std::size_t idx = bytes <= smallest_block ? 0 : log2_ceil(bytes) - 4;
  detail::block_pool& pool = pools_[idx];
  // After refill() the list holds at least one block, since the options and the pool's counter are
  // never below 1; the pop below therefore needs no null test.
  if (pool.free_list == nullptr) refill(pool, smallest_block << idx);
  void* block = pool.free_list;
  pool.free_list = next_free(block);
  return block;
}

// bytes and alignment must be those of the allocation: a pooled block carries no record of its
// size, and they alone decide where it goes back. Alignment is tested first, as in
// allocate_slow(), because a small block with strict alignment lives in the ring and not in a
// pool.
void pool_resource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  if (alignment > upstream_alignment) {
    unlink_and_free_large(&static_cast<large_header**>(p)[-1]->links);
    return;
  }
  if (bytes > options_.largest_required_pool_block) {
    unlink_and_free_large(
        reinterpret_cast<detail::ring_links*>(static_cast<char*>(p) - large_header_size));
    return;
  }
  const std::size_t idx = bytes <= smallest_block ? 0 : log2_ceil(bytes) - 4;
  detail::block_pool& pool = pools_[idx];
  // The block goes to the front of the list and is the next one handed out. Its chunk stays
  // allocated until release().
  next_free(p) = pool.free_list;
  pool.free_list = p;
}

// Returns every large block and chunk to upstream, which invalidates all blocks still in use. The
// pool array is kept, with its growth counters back at 1, so the resource can be used again.
void pool_resource::release() noexcept {
  for (detail::ring_links* node = ring_.next; node != &ring_;) {
    // The link is read before the block is returned, since it lies in that memory; the chunk loop
    // below does the same.
    detail::ring_links* next = node->next;
    upstream_->deallocate(node, reinterpret_cast<large_header*>(node)->size, upstream_alignment);
    node = next;
  }
  ring_.next = ring_.prev = &ring_;

  for (std::size_t i = 0; i < pool_count_; ++i) {
    detail::block_pool& pool = pools_[i];
    // Dropped without a walk: the free blocks are parts of the chunks about to be returned.
    pool.free_list = nullptr;
    for (auto* chunk = static_cast<chunk_header*>(pool.chunks); chunk != nullptr;) {
      chunk_header* next = chunk->next;
      upstream_->deallocate(chunk, chunk->size, upstream_alignment);
      chunk = next;
    }
    pool.chunks = nullptr;
    pool.next_blocks_per_chunk = 1;
  }
}

// ---------------------------------------------------------------------------------------------
// unsynchronized_pool_resource

unsynchronized_pool_resource::unsynchronized_pool_resource() = default;

unsynchronized_pool_resource::unsynchronized_pool_resource(memory_resource* upstream)
    : pool_(upstream) {}

unsynchronized_pool_resource::unsynchronized_pool_resource(const pool_options& opts)
    : pool_(opts) {}

unsynchronized_pool_resource::unsynchronized_pool_resource(const pool_options& opts,
                                                           memory_resource* upstream)
    : pool_(opts, upstream) {}

unsynchronized_pool_resource::~unsynchronized_pool_resource() = default;

void unsynchronized_pool_resource::release() { pool_.release(); }

memory_resource* unsynchronized_pool_resource::upstream_resource() const {
  return pool_.upstream_resource();
}

pool_options unsynchronized_pool_resource::options() const { return pool_.options(); }

std::size_t unsynchronized_pool_resource::pool_count() const { return pool_.pool_count(); }

std::size_t unsynchronized_pool_resource::pool_index(std::size_t bytes) const {
  return pool_.pool_index(bytes);
}

std::size_t unsynchronized_pool_resource::pool_next_blocks_per_chunk(std::size_t pool_idx) const {
  return pool_.pool_next_blocks_per_chunk(pool_idx);
}

std::size_t unsynchronized_pool_resource::pool_block(std::size_t pool_idx) const {
  return pool_.pool_block(pool_idx);
}

std::size_t unsynchronized_pool_resource::pool_cached_blocks(std::size_t pool_idx) const {
  return pool_.pool_cached_blocks(pool_idx);
}

// Forwards with no locking, so calls on one resource must not overlap between threads.
void* unsynchronized_pool_resource::do_allocate(std::size_t bytes, std::size_t alignment) {
  return pool_.do_allocate(bytes, alignment);
}

void unsynchronized_pool_resource::do_deallocate(void* p, std::size_t bytes,
                                                 std::size_t alignment) {
  pool_.do_deallocate(p, bytes, alignment);
}

// Equal only to itself, because a block must go back to the pools it came from. For another type
// the cast yields null, which never matches this.
bool unsynchronized_pool_resource::do_is_equal(const memory_resource& other) const noexcept {
  return dynamic_cast<const unsynchronized_pool_resource*>(&other) == this;
}

}  // namespace kelto::container::pmr
