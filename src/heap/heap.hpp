// The heap's memory model and its one state object.
//
// A chunk is a run of memory that starts with a two-word boundary tag (prev_size, size_flags).
// Sizes are multiples of 16; the low bits of size_flags carry PREV_USED (1) and USED (2). Free
// chunks sit in 32 small bins (circular lists, one per size below 256) or 32 tree bins (bitwise
// tries keyed by size, equal sizes in a ring hanging off one node). The spare chunk (remainder of
// the last small split) and the top chunk (free end of the newest segment) are kept out of the
// bins. Segments are runs of system memory; the record of every older segment lives in an in-use
// chunk in that segment's own tail, followed by END_MARKER words that stop chunk walks.
//
// Every operation below expects the caller to hold the heap lock unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"
#include "common/spin_lock.hpp"
#include "kelto/container/vemalloc.hpp"
#include "platform/memory.hpp"

namespace kelto::container::detail {

inline constexpr std::size_t word_size = 8;
// Tags, sizes and links are 64-bit words: built and tested for x86-64 only.
static_assert(sizeof(void*) == word_size && sizeof(std::size_t) == word_size,
              "the heap's chunk layout needs 64-bit pointers and sizes");
inline constexpr std::size_t prev_used = 1;  // the preceding chunk is in use
inline constexpr std::size_t used = 2;       // this chunk is in use
inline constexpr std::size_t flag_bits = 7;
inline constexpr std::size_t chunk_alignment = 16;
inline constexpr std::size_t min_chunk = 32;
inline constexpr std::size_t small_chunk_limit = 256;  // chunk sizes below this are small
inline constexpr std::size_t max_small_request = 232;  // largest request with a small chunk
inline constexpr std::size_t request_limit = 0xFFFFFFFFFFFFFF80u;
inline constexpr std::size_t segment_tail = 80;
inline constexpr std::size_t end_marker = 8 + used + prev_used;
inline constexpr std::size_t record_chunk_size = 48;
inline constexpr unsigned bin_count = 32;
inline constexpr std::uint64_t release_scan_interval = 4095;
inline constexpr std::uint64_t default_direct_map_threshold = 0x40000;
inline constexpr std::uint64_t default_trim_threshold = 0x200000;

// The public face states these of the process heap; the heap's own layout must agree.
static_assert(vemalloc_request_limit == request_limit);
static_assert(vemalloc_block_alignment == chunk_alignment);
static_assert(vemalloc_min_chunk_size == min_chunk);
inline constexpr std::uint32_t flag_direct_maps = 1;
inline constexpr std::uint32_t flag_locking = 2;
inline constexpr std::uint32_t segment_from_system = 1;

struct chunk {
  std::size_t prev_size;
  std::size_t size_flags;
  // Free chunks only.
  chunk* next_free;
  chunk* prev_free;
  // Free tree chunks only: child[0] is `left`, child[1] is `right`.
  chunk* child[2];
  chunk* parent;
  std::uint32_t bin_index;

  std::size_t size() const noexcept { return size_flags & ~flag_bits; }
  bool is_free() const noexcept { return (size_flags & 3) == prev_used; }
  bool is_used() const noexcept { return (size_flags & used) != 0; }
  bool is_direct() const noexcept { return (size_flags & 3) == 0; }
  bool prev_in_use() const noexcept { return (size_flags & prev_used) != 0; }
  // Bytes of the block a caller may use: up to the next chunk's prev_size word in a segment; a
  // directly mapped chunk keeps two words at its end.
  std::size_t usable() const noexcept { return size() - (is_direct() ? 2 : 1) * word_size; }
  chunk* plus(std::size_t bytes) noexcept {
    return reinterpret_cast<chunk*>(reinterpret_cast<char*>(this) + bytes);
  }
  chunk* minus(std::size_t bytes) noexcept {
    return reinterpret_cast<chunk*>(reinterpret_cast<char*>(this) - bytes);
  }
  void* block() noexcept { return reinterpret_cast<char*>(this) + 2 * word_size; }
  static chunk* of(const void* block) noexcept {
    return reinterpret_cast<chunk*>(const_cast<char*>(static_cast<const char*>(block)) -
                                    2 * word_size);
  }
};

// p becomes free with the given size: its own tag and the footer in the chunk after it (which
// keeps its own flags).
inline void make_free_chunk(chunk* p, std::size_t size) noexcept {
  p->size_flags = size | prev_used;
  p->plus(size)->prev_size = size;
}
// p becomes an in-use chunk of the given size, and the chunk after it learns that p is in use.
inline void mark_in_use(chunk* p, std::size_t size) noexcept {
  p->size_flags = size | used | prev_used;
  p->plus(size)->size_flags |= prev_used;
}

// The chunk of a directly mapped block `lead` bytes into a mapping of `length` bytes: prev_size
// is the lead, no flag is set, and two words end the mapping (an end marker, then zero). Touches
// the mapping only, so it may run without any lock.
inline chunk* lay_out_direct_chunk(char* base, std::size_t length, std::size_t lead) noexcept {
  chunk* p = reinterpret_cast<chunk*>(base + lead);
  const std::size_t size = length - lead - 4 * word_size;
  p->prev_size = lead;
  p->size_flags = size;
  chunk* after = p->plus(size);
  after->size_flags = end_marker;
  after->plus(word_size)->size_flags = 0;
  return p;
}
// Bytes of the mapping of a directly mapped chunk.
inline std::size_t direct_mapping_length(const chunk* p) noexcept {
  return p->prev_size + p->size() + 4 * word_size;
}

// Sentinel of a small bin: the list words of a chunk whose tag words are never touched.
struct list_head {
  chunk* next_free;
  chunk* prev_free;
};

struct segment_record {
  char* base;
  std::size_t size;
  segment_record* next;
  std::uint32_t flags;

  char* end() const noexcept { return base + size; }
  bool holds(const void* p) const noexcept {
    return static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + size;
  }
};

struct heap_params {
  std::uint64_t stamp;  // nonzero once initialised (written last)
  std::uint64_t page_size;
  std::uint64_t granularity;
  std::uint64_t direct_map_threshold;
  std::uint64_t trim_threshold;
  // Whether memory goes back to the system only as whole mappings (set once, with the stamp).
  bool releases_only_whole_mappings;
};

constexpr std::size_t pad_request(std::size_t n) noexcept {
  return n < min_chunk - word_size - 1
             ? min_chunk
             : (n + word_size + chunk_alignment - 1) & ~(chunk_alignment - 1);
}
static_assert(pad_request(max_small_request) < small_chunk_limit &&
              pad_request(max_small_request + 1) >= small_chunk_limit);
constexpr unsigned small_index(std::size_t size) noexcept {
  return static_cast<unsigned>(size >> 3);
}
constexpr unsigned tree_index(std::size_t size) noexcept {
  const std::size_t x = size >> 8;
  if (x == 0) return 0;
  if (x > 0xFFFF) return 31;
  const unsigned k =
      31u - static_cast<unsigned>(compiler::count_leading_zeros(static_cast<unsigned>(x)));
  return 2 * k + static_cast<unsigned>((size >> (k + 7)) & 1);
}
// Shift that puts the first size bit distinguishing chunks of bin i at the top of the key.
constexpr unsigned tree_key_shift(unsigned i) noexcept {
  return i == bin_count - 1 ? 0 : 57 - (i >> 1);
}
// Bytes to add to p so that p's block lands on a 16-byte boundary.
inline std::size_t align_offset(const void* p) noexcept {
  return (0 - (reinterpret_cast<std::uintptr_t>(p) + 2 * word_size)) & (chunk_alignment - 1);
}

// The heap's wait for its global lock and the sync words of its interface: a waiter sleeps
// 50 ms after every 64 failed attempts.
using heap_wait = spin::sleep_every<64, 50>;
// That wait over the platform layer's sleep: the platform backend's lock waiter.
void spin_wait(std::uint32_t* word) noexcept;
inline void spin_acquire(std::uint32_t* word) noexcept {
  if (KELTO_UNLIKELY(!spin::try_lock(word))) spin_wait(word);
}
// Releases with a full exchange: callers of the exported unlock functions may rely on its fence.
inline void spin_release(std::uint32_t* word) noexcept {
  compiler::atomic_exchange(word, 0u, std::memory_order_release);
}

// Result of the structural check: problem is null when every invariant holds.
struct check_result {
  const char* problem;
  const void* where;
  explicit operator bool() const noexcept { return problem == nullptr; }
};

// Everything a heap needs of the system: mappings of read-write memory and their traits (the
// page size, the allocation granularity, and whether only whole mappings go back), a way to wait
// for the heap lock once its first exchange failed, a clock, a sleep and standard error. The heap
// calls the system through nothing else, and keeps its own record of what it mapped. The shipped
// libraries use the platform layer; tests the same over the scriptable fake; kelto_malloc a
// backend that also keeps its page map.
struct heap_backend {
  void (*memory_traits)(platform::memory_traits& traits) noexcept;
  // A mapping of fresh memory, null on failure; options as platform::map's.
  void* (*map)(std::size_t size, unsigned options) noexcept;
  // Gives [base, base + size) back (a whole mapping where only whole mappings go back).
  bool (*unmap)(void* base, std::size_t size) noexcept;
  // Where only whole mappings go back: the size of the one that starts at base, else 0.
  std::size_t (*whole_mapping_size)(const void* base) noexcept;
  void (*wait_for_lock)(std::uint32_t* word) noexcept;
  // Milliseconds since some start; seeds the heap's stamp.
  std::uint32_t (*tick_count)() noexcept;
  // The wait of the global lock (heap_wait).
  void (*sleep_ms)(std::uint32_t milliseconds) noexcept;
  // The report of an integrity violation.
  void (*write_standard_error)(const char* text, std::size_t length) noexcept;
};

// A mapping of one directly mapped block, as the heap records it.
struct direct_mapping {
  char* base;
  std::size_t length;

  bool holds(const void* p) const noexcept {
    return static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + length;
  }
};
// Records of direct mappings the heap object holds itself; more take a mapping of their own.
inline constexpr std::size_t direct_records_inline = 16;

// Integrity violation: the heap is corrupt or a pointer is not a live block. Writes one line
// naming the failed check and the address to the backend's standard error, then ends the process
// with abort().
[[noreturn]] void report_corruption(const heap_backend& backend, const char* check,
                                    const void* where) noexcept;

// The platform layer's services with the collection's lock waiting.
extern const heap_backend platform_backend;

// What a chain looked like when a bulk call began, so that a failed call can put it back.
struct chain_mark {
  kelto_cont_memchain_impl* chain;
  std::size_t count;
  void** last;
  void* link_at_last;

  explicit chain_mark(kelto_cont_memchain_impl* c) noexcept
      : chain(c), count(c->count), last(c->last), link_at_last(*c->last) {}
};

class heap_inspector;

// One heap: its state, parameters, the global lock and the in-use counter, over one backend.
// Zero when constructed, so the process instance is constant-initialised; the first use fills
// the parameters. The entry points take the heap lock themselves; a front end that batches
// several steps under one acquisition (kelto_malloc) uses lock(), the *_locked operations and
// unlock().
class heap {
 public:
  constexpr explicit heap(const heap_backend& services = platform_backend) noexcept
      : backend(&services) {}
  heap(const heap&) = delete;
  heap& operator=(const heap&) = delete;

  // ---- entry points (take the lock themselves)
  void* malloc(std::size_t bytes) noexcept;
  void free(void* block) noexcept;
  // free() inline (heap/release.hpp), for a forwarding function.
  void release(void* block) noexcept;
  void* memalign(std::size_t bytes, std::size_t alignment) noexcept;
  int trim(std::size_t pad) noexcept;
  void* sync_create() noexcept;
  void sync_destroy(void* sync) noexcept;
  bool global_sync_lock() noexcept;
  void global_sync_unlock() noexcept;
  kelto_cont_command_ret_impl allocation_command(unsigned command, std::size_t object_size,
                                                 std::size_t limit, std::size_t preferred,
                                                 std::size_t* received, void* reuse) noexcept;
  int grow(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received) noexcept;
  int shrink(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received,
             int commit) noexcept;
  int multialloc_nodes(std::size_t count, std::size_t element_size, std::size_t per_block,
                       kelto_cont_memchain_impl* chain) noexcept;
  int multialloc_arrays(std::size_t count, const std::size_t* lengths, std::size_t element_size,
                        std::size_t per_block, kelto_cont_memchain_impl* chain) noexcept;
  void multidealloc(kelto_cont_memchain_impl* chain) noexcept;
  kelto_cont_malloc_stats_impl malloc_stats() noexcept;
  std::size_t allocated_memory() noexcept;
  int mallopt(int parameter, int value) noexcept;

  // ---- counters and parameters (no lock; mallopt may change a parameter at any time)
  std::uint64_t in_use() const noexcept {
    return compiler::atomic_load(&in_use_counter, std::memory_order_relaxed);
  }
  std::uint64_t current_footprint() const noexcept {
    return compiler::atomic_load(&footprint, std::memory_order_relaxed);
  }
  std::uint64_t page_size() const noexcept { return load_param(params.page_size); }
  std::uint64_t granularity() const noexcept { return load_param(params.granularity); }
  std::uint64_t direct_map_threshold() const noexcept {
    return load_param(params.direct_map_threshold);
  }
  std::uint64_t trim_threshold() const noexcept { return load_param(params.trim_threshold); }
  void ensure_initialized() noexcept {
    if (KELTO_UNLIKELY(compiler::atomic_load(&params.stamp, std::memory_order_acquire) == 0))
      initialize();
  }

  // ---- the heap lock, for front ends. It is taken with an exchange and released with a plain
  // release store: nothing outside the heap observes the word, so the second exchange would
  // buy no ordering that the store does not give.
  void lock() noexcept {
    if (compiler::atomic_load(&flags, std::memory_order_relaxed) & flag_locking) {
      if (KELTO_UNLIKELY(!spin::try_lock(&lock_word))) backend->wait_for_lock(&lock_word);
    }
  }
  void unlock() noexcept {
    if (compiler::atomic_load(&flags, std::memory_order_relaxed) & flag_locking)
      spin::unlock(&lock_word);
  }
  // With the lock held: a block of at least `bytes`, counted in use (null when none can be had);
  // the release of a live block; a block cut down to about `bytes` where it lies (its end goes
  // back when a chunk can be made of it; false when it is smaller than `bytes`); a block grown
  // forwards where it lies to at least `bytes` (false when the memory after it cannot serve).
  void* allocate_locked(std::size_t bytes) noexcept;
  // With the lock held: whether `block` is a live block of this heap, as a free would check it.
  bool is_live_chunk(const void* block) noexcept { return chunk_problem(block) == nullptr; }
  void free_locked(void* block) noexcept { free_block(block); }
  bool shrink_locked(void* block, std::size_t bytes) noexcept;
  bool grow_locked(void* block, std::size_t bytes) noexcept;

  // ---- structural check of every segment, bin and counter. direct_bytes is the sum of the
  // chunk sizes of the live directly mapped blocks (the walk cannot see them). Takes no lock.
  check_result check(std::uint64_t direct_bytes = 0) noexcept;

 private:
  friend class heap_inspector;
  friend struct heap_checker;

  // ---- frame of the entry points
  void initialize() noexcept;
  [[noreturn]] void corruption(const char* check, const void* where) const noexcept {
    report_corruption(*backend, check, where);
  }
  void lock_global() noexcept { spin::lock(&global_lock, heap_wait{backend->sleep_ms}); }
  static std::uint64_t load_param(const std::uint64_t& field) noexcept {
    return compiler::atomic_load(&field, std::memory_order_relaxed);
  }
  void count_in(std::uint64_t bytes) noexcept {
    compiler::atomic_store(&in_use_counter, in_use_counter + bytes, std::memory_order_relaxed);
  }
  void count_out(std::uint64_t bytes) noexcept {
    compiler::atomic_store(&in_use_counter, in_use_counter - bytes, std::memory_order_relaxed);
  }
  void add_footprint(std::uint64_t bytes) noexcept;
  void sub_footprint(std::uint64_t bytes) noexcept {
    compiler::atomic_store(&footprint, footprint - bytes, std::memory_order_relaxed);
  }

  // ---- bins
  chunk* small_head(unsigned i) noexcept {
    return reinterpret_cast<chunk*>(reinterpret_cast<char*>(&small_bins[i]) - 2 * word_size);
  }
  chunk* tree_slot(unsigned i) noexcept { return reinterpret_cast<chunk*>(&tree_bins[i]); }
  bool below_heap(const void* p) const noexcept {
    return static_cast<const char*>(p) < lowest_address;
  }
  void insert_free_chunk(chunk* p, std::size_t size) noexcept;
  void insert_small_chunk(chunk* p, std::size_t size) noexcept;
  void insert_tree_chunk(chunk* p, std::size_t size) noexcept;
  void unlink_free_chunk(chunk* p, std::size_t size) noexcept;
  void unlink_small_chunk(chunk* p, std::size_t size) noexcept;
  void unlink_tree_chunk(chunk* p) noexcept;
  chunk* take_first_small(unsigned i) noexcept;
  void set_top(chunk* p, std::size_t size) noexcept;
  void replace_spare(chunk* p, std::size_t size) noexcept;

  // ---- allocation
  void* allocate_chunk(std::size_t n, bool defer_maps = false) noexcept;
  // With defer_maps, a request that would get a mapping of its own fails instead and leaves its
  // chunk size in deferred_map, for an entry point that maps it after releasing the lock.
  void* allocate_by_policy(std::size_t n, bool defer_maps = false) noexcept;
  void* new_block(std::size_t preferred, std::size_t limit, std::size_t* received) noexcept;
  void* smallest_from_trees(std::size_t nb) noexcept;
  void* best_fit_from_trees(std::size_t nb) noexcept;
  void* aligned_allocate(std::size_t alignment, std::size_t n) noexcept;
  void* split_top(std::size_t nb) noexcept;

  // ---- release: a caller's block is checked, counted out and merged; a chunk the heap cut off
  // itself is only merged. Both end in merge_and_file.
  void free_block(void* block) noexcept;
  void release_block(void* block) noexcept;  // free_block inline (heap/release.hpp)
  void file_remainder(chunk* p, std::size_t size) noexcept;
  template <bool FromCaller>
  void merge_and_file(chunk* p, std::size_t size) noexcept;
  template <bool FromCaller>
  void absorb_into_top(chunk* p, std::size_t size) noexcept;

  // ---- system memory
  void* grow_heap(std::size_t nb, bool defer_maps) noexcept;
  void* grow_segments(std::size_t nb) noexcept;
  void* map_direct(std::size_t nb) noexcept;
  std::size_t direct_map_size(std::size_t nb) const noexcept;
  void* lay_out_direct(char* m, std::size_t size) noexcept;
  // The record of the direct mappings, sorted by base. record_direct adds one (false when no
  // room can be had for it), register_direct a new mapping with its footprint, take_direct
  // removes the mapping of the chunk of a live direct block and returns it (a null base when p
  // is none).
  bool record_direct(const direct_mapping& m) noexcept;
  bool register_direct(char* m, std::size_t size) noexcept;
  direct_mapping take_direct(const chunk* p) noexcept;
  direct_mapping* direct_records() noexcept { return direct_table ? direct_table : direct_inline; }
  // Bytes of the record's own mapping (none while the heap object holds it).
  std::size_t direct_table_bytes() const noexcept {
    return direct_table ? direct_capacity * sizeof(direct_mapping) : 0;
  }
  std::size_t direct_index_after(const void* p) noexcept;
  bool direct_chunk_fits(const chunk* p, const direct_mapping& m) const noexcept;
  // Gives a direct mapping taken from the record back to the system, and records it again when
  // the system refuses; runs without the lock and takes it for the counters.
  void unmap_direct(chunk* p, const direct_mapping& m) noexcept;
  void* map_direct_unlocked(std::size_t nb) noexcept;
  void attach_segment(char* base, std::size_t size) noexcept;
  void* merge_below_segment(char* new_base, char* old_base, std::size_t nb) noexcept;
  int shrink_top(std::size_t pad) noexcept;
  std::size_t drop_empty_segments() noexcept;
  std::uint64_t release_byte_bound() const noexcept {
    const std::uint64_t eighth = footprint / 8;
    return eighth > trim_threshold() ? eighth : trim_threshold();
  }
  bool release_region(char* start, std::size_t length) noexcept;
  // One range back to the system, shown to the sanitizer as it goes (hidden again if it stays).
  bool give_back(char* start, std::size_t length) noexcept;
  segment_record* segment_holding(const void* p) noexcept;

  // ---- in-place commands
  void* grow_in_place(unsigned command, void* block, std::size_t limit, std::size_t preferred,
                      std::size_t* received, std::size_t object_size, bool by_preferred) noexcept;
  bool grow_forward(chunk* c, std::size_t min_nb, std::size_t want_nb) noexcept;
  int shrink_block(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received,
                   int commit) noexcept;
  // The chunk of a block that must be live; anything else ends the process.
  chunk* live_chunk(const void* block) noexcept;
  // What is wrong with `block` as a live block of this heap (null when nothing). With the lock.
  const char* chunk_problem(const void* block) noexcept;
  // Whether p lies in one of the heap's segments (the newest is asked first).
  bool in_segment(const void* p) const noexcept;
  // Whether p, outside every segment, is the chunk of a live direct mapping: the record of the
  // direct mappings says whether its address is mapped before its tag is read.
  bool is_live_direct(const chunk* p) noexcept;
  // Whether [p, p + size) overlaps the top or the spare chunk.
  bool overlaps_free_ends(const chunk* p, std::size_t size) const noexcept;

  // ---- bulk allocation
  template <class SizeOf>
  void cut_and_append(void* m, std::size_t k, SizeOf size_of,
                      kelto_cont_memchain_impl* chain) noexcept;
  void undo_appends(const chain_mark& mark) noexcept;

  // ---- statistics
  template <class Visit>
  void walk_chunks(Visit visit) noexcept;

  // ---- heap state, in this order
  std::uint32_t small_map = 0;
  std::uint32_t tree_map = 0;
  std::uint64_t spare_size = 0;
  std::uint64_t top_size = 0;
  char* lowest_address = nullptr;
  chunk* spare = nullptr;
  chunk* top = nullptr;
  std::uint64_t trim_check = 0;
  std::uint64_t release_countdown = 0;
  std::uint64_t released_since_scan = 0;  // bytes filed in tree bins since the last scan
  list_head small_bins[bin_count] = {};
  chunk* tree_bins[bin_count] = {};
  std::uint64_t footprint = 0;
  std::uint64_t peak_footprint = 0;
  std::uint32_t flags = 0;
  std::uint32_t lock_word = 0;
  segment_record segments = {};
  // ---- process-wide words
  heap_params params = {};
  std::uint32_t global_lock = 0;
  std::uint64_t in_use_counter = 0;
  // ---- where system memory comes from
  const heap_backend* backend;
  // The chunk size of the last deferred direct mapping (see allocate_by_policy).
  std::size_t deferred_map = 0;
  // ---- the live direct mappings: in direct_inline until they outgrow it, then in direct_table
  // (a mapping of direct_capacity records)
  direct_mapping direct_inline[direct_records_inline] = {};
  direct_mapping* direct_table = nullptr;
  std::size_t direct_count = 0;
  std::size_t direct_capacity = direct_records_inline;
};

// ---- the allocation fast path, inline in every source that allocates

inline void* heap::split_top(std::size_t nb) noexcept {
  chunk* p = top;
  top_size -= nb;
  top = p->plus(nb);
  top->size_flags = top_size | prev_used;
  p->size_flags = nb | used | prev_used;
  return p->block();
}

// The commonest case first: when no bin and no spare can serve the request it is cut from the
// top, exactly as the full policy would end up doing.
inline void* heap::allocate_chunk(std::size_t n, bool defer_maps) noexcept {
  if (KELTO_LIKELY(n < request_limit)) {
    const std::size_t nb = pad_request(n);
    const bool no_bin =
        tree_map == 0 && (n > max_small_request || (small_map >> small_index(nb)) == 0);
    if (no_bin && nb > spare_size && nb < top_size) return split_top(nb);
  }
  return allocate_by_policy(n, defer_maps);
}

// Step of a backward growth for objects of `object_size` bytes: the block of `current` usable
// bytes must reach `wanted`. On success `need` (the bytes the block starts earlier) is a multiple
// of 16 and of whole objects, and a predecessor taken whole must be a multiple of `unit`. Fails
// for object size 0, a wanted size that is not a whole number of objects, or sizes that overflow.
bool backward_step(std::size_t object_size, std::size_t current, std::size_t wanted,
                   std::size_t& unit, std::size_t& need) noexcept;

}  // namespace kelto::container::detail
