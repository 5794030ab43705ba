#include "platform/linux/system_random.hpp"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace kelto::platform {
namespace {

// The kernel's vgetrandom: (buffer, length, flags, opaque state, size of the state) -> bytes
// written or a negative errno. Called as (nullptr, 0, 0, &params, ~0) it describes the states.
using vgetrandom_fn = long (*)(void* buffer, std::size_t length, unsigned int flags, void* state,
                               std::size_t state_size);

struct vgetrandom_params {
  std::uint32_t size_of_opaque_state;
  std::uint32_t mmap_prot;
  std::uint32_t mmap_flags;
  std::uint32_t reserved[13];
};

// The address of a function exported by the vDSO image, or nullptr. The image is read where the
// kernel mapped it: its dynamic section gives the symbol and string tables, and either hash table
// gives the number of symbols.
void* vdso_function(const char* wanted) noexcept {
  const unsigned long base = getauxval(AT_SYSINFO_EHDR);
  if (base == 0) return nullptr;
  const auto* image = reinterpret_cast<const unsigned char*>(base);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return nullptr;
  }
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(image + header->e_phoff);
  ElfW(Addr) bias = 0;
  bool loaded = false;
  const ElfW(Phdr)* dynamic_segment = nullptr;
  for (ElfW(Half) i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && !loaded) {
      // Link-time addresses in the image are offset by where the first segment landed.
      bias = base + segments[i].p_offset - segments[i].p_vaddr;
      loaded = true;
    } else if (segments[i].p_type == PT_DYNAMIC) {
      dynamic_segment = &segments[i];
    }
  }
  if (!loaded || dynamic_segment == nullptr) return nullptr;

  const char* strings = nullptr;
  const ElfW(Sym)* symbols = nullptr;
  const ElfW(Word)* hash = nullptr;
  const std::uint32_t* gnu_hash = nullptr;
  for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(bias + dynamic_segment->p_vaddr);
       d->d_tag != DT_NULL; ++d) {
    const ElfW(Addr) at = bias + d->d_un.d_ptr;
    switch (d->d_tag) {
      case DT_STRTAB:
        strings = reinterpret_cast<const char*>(at);
        break;
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(at);
        break;
      case DT_HASH:
        hash = reinterpret_cast<const ElfW(Word)*>(at);
        break;
      case DT_GNU_HASH:
        gnu_hash = reinterpret_cast<const std::uint32_t*>(at);
        break;
      default:
        break;
    }
  }
  if (strings == nullptr || symbols == nullptr) return nullptr;

  std::size_t count = 0;
  if (hash != nullptr) {
    count = hash[1];  // nchain: one chain entry per symbol
  } else if (gnu_hash != nullptr) {
    // The highest symbol a bucket starts at, then along its chain to the entry marked last.
    const std::uint32_t buckets = gnu_hash[0];
    const std::uint32_t first = gnu_hash[1];
    const std::uint32_t bloom_words = gnu_hash[2];
    const auto* bucket = reinterpret_cast<const std::uint32_t*>(
        reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4) + bloom_words);
    const std::uint32_t* chain = bucket + buckets;
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < buckets; ++b) last = bucket[b] > last ? bucket[b] : last;
    if (last < first) {
      count = first;
    } else {
      while ((chain[last - first] & 1u) == 0) ++last;
      count = last + 1;
    }
  } else {
    return nullptr;
  }

  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& s = symbols[i];
    const unsigned type = s.st_info & 0xfu;
    const unsigned binding = s.st_info >> 4;
    if (type != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
    if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
    if (std::strcmp(strings + s.st_name, wanted) == 0) {
      return reinterpret_cast<void*>(bias + s.st_value);
    }
  }
  return nullptr;
}

// What the vDSO offers; written once, before any thread holds a state.
struct vdso_config {
  vgetrandom_fn getrandom;  // nullptr: the system call only
  std::size_t state_size;   // the size the kernel asks for, passed with every call
  std::size_t stride;       // state_size rounded up to a cache line, so threads share no line
  std::size_t states_per_page;
  std::size_t page_size;
  int prot;
  int flags;
};
vdso_config config{};

// A mapped page of states; the bookkeeping lives here, never in the page, whose contents belong to
// the kernel (they may be dropped under memory pressure and are wiped in a fork child).
struct state_page {
  state_page* next;
  unsigned char* base;
  std::uint64_t used;  // one bit per state
};

struct state_pool {
  pthread_mutex_t lock;
  state_page* pages;
  std::size_t pages_mapped;
};
state_pool pool{PTHREAD_MUTEX_INITIALIZER, nullptr, 0};

// The calling thread's state. Initial-exec: the draw reads it without a call to the TLS resolver,
// which otherwise costs a third of a draw. `ended` is set once the thread has given its state back
// at exit, so that a draw from a later exit handler takes the system call instead of leaking a new
// state.
struct thread_slot {
  unsigned char* state;
  state_page* page;
  unsigned index;
  bool ended;
};
thread_local thread_slot slot [[gnu::tls_model("initial-exec")]]{nullptr, nullptr, 0, false};

void release_slot() noexcept {
  thread_slot& s = slot;
  if (s.state != nullptr) {
    pthread_mutex_lock(&pool.lock);
    s.page->used &= ~(std::uint64_t{1} << s.index);
    pthread_mutex_unlock(&pool.lock);
    s.state = nullptr;
  }
  s.ended = true;
}

// Its destructor runs when the thread ends (registered on the thread's first state).
struct slot_release {
  bool armed;
  ~slot_release() {
    if (armed) release_slot();
  }
};
thread_local slot_release release_at_exit{false};

std::atomic<bool> forced_system_call{false};

// Only the thread that forks lives on in the child: every other thread's state is free there. The
// forking thread keeps its state (the kernel has wiped its contents).
void fork_prepare() noexcept { pthread_mutex_lock(&pool.lock); }
void fork_parent() noexcept { pthread_mutex_unlock(&pool.lock); }
void fork_child() noexcept {
  pthread_mutex_init(&pool.lock, nullptr);
  for (state_page* p = pool.pages; p != nullptr; p = p->next) p->used = 0;
  const thread_slot& s = slot;
  if (s.state != nullptr) s.page->used |= std::uint64_t{1} << s.index;
}

bool probe() noexcept {
  auto fn = reinterpret_cast<vgetrandom_fn>(vdso_function("__vdso_getrandom"));
  if (fn == nullptr) return false;
  vgetrandom_params params{};
  if (fn(nullptr, 0, 0, &params, ~std::size_t{0}) != 0) return false;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || params.size_of_opaque_state == 0) return false;
  const std::size_t page_size = static_cast<std::size_t>(page);
  const std::size_t size = params.size_of_opaque_state;
  // A state must lie within one page.
  if (size > page_size) return false;
  std::size_t stride = (size + 63) / 64 * 64;
  if (stride > page_size) stride = size;
  std::size_t per_page = page_size / stride;
  if (per_page > 64) per_page = 64;  // one bit each in the page's mask
  if (pthread_atfork(fork_prepare, fork_parent, fork_child) != 0) return false;
  config = vdso_config{fn,
                       size,
                       stride,
                       per_page,
                       page_size,
                       static_cast<int>(params.mmap_prot),
                       static_cast<int>(params.mmap_flags)};
  return true;
}

bool vdso_usable() noexcept {
  static const bool usable = probe();
  return usable;
}

// Gives the calling thread a state: a free one from a mapped page, or a new page. False when the
// vDSO offers none or no page can be mapped; the caller then takes the system call.
bool attach(thread_slot& s) noexcept {
  if (s.ended || !vdso_usable()) return false;
  const std::uint64_t full = config.states_per_page == 64
                                 ? ~std::uint64_t{0}
                                 : (std::uint64_t{1} << config.states_per_page) - 1;
  pthread_mutex_lock(&pool.lock);
  state_page* page = pool.pages;
  while (page != nullptr && page->used == full) page = page->next;
  if (page == nullptr) {
    void* mapped = mmap(nullptr, config.page_size, config.prot, config.flags, -1, 0);
    page = mapped == MAP_FAILED ? nullptr : new (std::nothrow) state_page{};
    if (page == nullptr) {
      if (mapped != MAP_FAILED) munmap(mapped, config.page_size);
      pthread_mutex_unlock(&pool.lock);
      return false;
    }
    page->base = static_cast<unsigned char*>(mapped);
    page->next = pool.pages;
    pool.pages = page;
    ++pool.pages_mapped;
  }
  unsigned index = 0;
  while ((page->used >> index) & 1u) ++index;
  page->used |= std::uint64_t{1} << index;
  pthread_mutex_unlock(&pool.lock);
  s.page = page;
  s.index = index;
  s.state = page->base + index * config.stride;
  release_at_exit.armed = true;
  return true;
}

int system_call_random(unsigned char* buffer, std::size_t length) noexcept {
  std::size_t done = 0;
  while (done < length) {
    const long n = syscall(SYS_getrandom, buffer + done, length - done, 0u);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

[[gnu::noinline]] int first_draw(unsigned char* buffer, std::size_t length) noexcept;

}  // namespace

int system_random(unsigned char* buffer, std::size_t length) noexcept {
  // Read once: the thread's state does not change while it draws.
  unsigned char* const state = slot.state;
  if (state == nullptr || forced_system_call.load(std::memory_order_relaxed)) {
    return first_draw(buffer, length);
  }
  std::size_t done = 0;
  while (done < length) {
    const long n = config.getrandom(buffer + done, length - done, 0, state, config.state_size);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == -EINTR) {
      continue;
    } else if (n < 0) {
      return static_cast<int>(-n);
    } else {
      // Nothing written for a non-empty request: let the system call finish (or explain) it.
      return system_call_random(buffer + done, length - done);
    }
  }
  return 0;
}

namespace {
int first_draw(unsigned char* buffer, std::size_t length) noexcept {
  if (!forced_system_call.load(std::memory_order_relaxed) && attach(slot)) {
    return system_random(buffer, length);
  }
  return system_call_random(buffer, length);
}
}  // namespace

system_random_info system_random_inspect() noexcept {
  system_random_info info{};
  info.vdso_offered = vdso_usable();
  info.state_size = config.stride;
  info.states_per_page = config.states_per_page;
  pthread_mutex_lock(&pool.lock);
  info.pages_mapped = pool.pages_mapped;
  for (const state_page* p = pool.pages; p != nullptr; p = p->next) {
    info.states_in_use += static_cast<std::size_t>(__builtin_popcountll(p->used));
  }
  pthread_mutex_unlock(&pool.lock);
  info.this_thread_has_state = slot.state != nullptr;
  return info;
}

void system_random_force_system_call(bool force) noexcept {
  forced_system_call.store(force, std::memory_order_relaxed);
}

}  // namespace kelto::platform
