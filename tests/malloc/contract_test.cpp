// kelto_malloc's C and C++ allocation functions, each with its contract and its error cases, in a
// program linked against the library (its definitions come before the C library's).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" void* __libc_malloc(std::size_t);  // the C library's own allocator

namespace {

constexpr std::size_t huge = std::size_t{1} << 62;  // more than any system can map

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

void fill(void* p, std::size_t n, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, unsigned char seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

bool all_zero(const void* p, std::size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

std::string library_of(const char* symbol) {
  Dl_info info{};
  void* address = dlsym(RTLD_DEFAULT, symbol);
  if (!address || !dladdr(address, &info) || !info.dli_fname) return "?";
  return info.dli_fname;
}

// Sizes across the heap's paths: small bins, tree bins, the top, direct mappings.
const std::size_t sizes[] = {0,   1,   15,   16,   24,    25,     100,
                             232, 233, 1000, 4096, 70000, 300000, 3000000};

}  // namespace

TEST(MallocLinkage, TheProcessAllocatesWithKeltoMalloc) {
  for (const char* name : {"malloc", "free", "calloc", "realloc", "reallocarray", "memalign",
                           "posix_memalign", "aligned_alloc", "valloc", "pvalloc",
                           "malloc_usable_size", "_Znwm", "_ZdlPv", "_ZnamSt11align_val_t"}) {
    EXPECT_NE(library_of(name).find("libkelto_malloc"), std::string::npos)
        << name << " comes from " << library_of(name);
  }
}

TEST(Malloc, BlocksAreAlignedUsableAndDistinct) {
  std::vector<void*> blocks;
  for (std::size_t n : sizes) {
    void* p = malloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(aligned(p, 16)) << n;
    const std::size_t usable = malloc_usable_size(p);
    EXPECT_GE(usable, n) << n;
    fill(p, usable, static_cast<unsigned char>(n));
    blocks.push_back(p);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(
        holds(blocks[i], malloc_usable_size(blocks[i]), static_cast<unsigned char>(sizes[i])))
        << sizes[i];
    free(blocks[i]);
  }
  void* a = malloc(0);
  void* b = malloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);  // every successful malloc(0) is a block of its own
  free(a);
  free(b);
}

TEST(Malloc, ExhaustionReturnsNullWithEnomem) {
  for (std::size_t n : {huge, SIZE_MAX - 4096, SIZE_MAX}) {
    errno = 0;
    EXPECT_EQ(malloc(n), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM) << n;
  }
}

TEST(Free, NullDoesNothingAndFreedMemoryIsReused) {
  free(nullptr);
  // The heap's small bins are last in, first out: a freed block is the next one of its size.
  void* p = malloc(40);
  free(p);
  EXPECT_EQ(malloc(40), p);
  free(p);
}

TEST(Calloc, ZeroesRecycledAndFreshMemory) {
  for (std::size_t n : sizes) {
    if (n == 0) continue;
    void* dirty = malloc(n);  // leave old data where the next block of this size comes from
    std::memset(dirty, 0xAB, malloc_usable_size(dirty));
    free(dirty);
    void* p = calloc(n, 1);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(all_zero(p, n)) << n;
    free(p);
  }
  void* p = calloc(1000, 1000);  // a fresh mapping
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(all_zero(p, 1000 * 1000));
  free(p);
  void* empty = calloc(0, 8);
  EXPECT_NE(empty, nullptr);
  free(empty);
}

TEST(Calloc, OverflowingProductsFailWithEnomem) {
  struct {
    std::size_t count, size;
  } cases[] = {
      {SIZE_MAX, 2}, {2, SIZE_MAX}, {std::size_t{1} << 32, std::size_t{1} << 32}, {huge, 1}};
  for (auto c : cases) {
    errno = 0;
    EXPECT_EQ(calloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(Realloc, KeepsContentsAcrossEveryKindOfBlock) {
  // Up through small, tree, top and directly mapped blocks and back down again.
  const std::size_t steps[] = {1, 24, 100, 300, 5000, 70000, 400000, 3000000, 500000, 2000, 40, 8};
  void* p = realloc(nullptr, steps[0]);  // realloc of null allocates
  ASSERT_NE(p, nullptr);
  fill(p, steps[0], 9);
  std::size_t kept = steps[0];
  for (std::size_t n : steps) {
    void* q = realloc(p, n);
    ASSERT_NE(q, nullptr) << n;
    EXPECT_TRUE(aligned(q, 16));
    const std::size_t common = kept < n ? kept : n;
    EXPECT_TRUE(holds(q, common, 9)) << n;
    EXPECT_GE(malloc_usable_size(q), n);
    fill(q, n, 9);
    kept = n;
    p = q;
  }
  free(p);
}

TEST(Realloc, ToZeroFreesAndReturnsNull) {
  void* p = malloc(48);
  EXPECT_EQ(realloc(p, 0), nullptr);
  EXPECT_EQ(malloc(48), p);  // the block went back to the heap
  free(p);
}

TEST(Realloc, FailureKeepsTheBlock) {
  for (std::size_t n : {std::size_t{64}, std::size_t{500000}}) {
    void* p = malloc(n);
    fill(p, n, 3);
    errno = 0;
    EXPECT_EQ(realloc(p, huge), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(realloc(p, SIZE_MAX), nullptr);
    EXPECT_TRUE(holds(p, n, 3));
    free(p);
  }
}

TEST(Realloc, ShrinksAndGrowsWhereTheBlockLies) {
  // Above the sizes of the spans: a chunk of the heap.
  void* p = malloc(12000);
  fill(p, 1000, 5);
  EXPECT_EQ(realloc(p, 11990), p);
  EXPECT_EQ(realloc(p, 100), p);  // the end of the block is cut off and freed ...
  EXPECT_EQ(malloc_usable_size(p), 104u);
  EXPECT_EQ(realloc(p, 900),
            p);  // ... and taken back: the block grows into the free chunk after it
  EXPECT_GE(malloc_usable_size(p), 900u);
  EXPECT_TRUE(holds(p, 100, 5));
  EXPECT_EQ(realloc(p, 1), p);  // down to the smallest chunk
  EXPECT_EQ(malloc_usable_size(p), 24u);
  EXPECT_TRUE(holds(p, 1, 5));
  free(p);
}

// A block in a mapping of its own stays where it lies for every smaller size, as glibc keeps
// one: its contents stay, and its end pages leave it (its usable size follows the new size).
TEST(Realloc, ShrinksALargeBlockWhereItLies) {
  for (const std::size_t start : {std::size_t{1} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(start);
    void* big = malloc(start);
    ASSERT_NE(big, nullptr);
    fill(big, 4096, 9);
    std::size_t usable = malloc_usable_size(big);
    for (const std::size_t n : {start / 2, start / 2 - 1, std::size_t{280} << 10,
                                std::size_t{100} << 10, std::size_t{1000}, std::size_t{1}}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(realloc(big, n), big);
      const std::size_t now = malloc_usable_size(big);
      EXPECT_GE(now, n);
      EXPECT_LE(now, usable);
      EXPECT_LT(now, n + 2 * 4096);  // whole pages past the size went back
      EXPECT_TRUE(holds(big, n < 4096 ? n : 4096, 9));
      usable = now;
    }
    // What it gave back serves again, and the block can grow once more.
    void* other = malloc(start / 2);
    ASSERT_NE(other, nullptr);
    fill(other, start / 2, 1);
    big = realloc(big, start);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(holds(big, 1, 9));
    EXPECT_TRUE(holds(other, start / 2, 1));
    free(other);
    free(big);
  }
}

TEST(Reallocarray, ChecksTheProductAndResizes) {
  int* p = static_cast<int*>(reallocarray(nullptr, 10, sizeof(int)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) p[i] = i * i;
  p = static_cast<int*>(reallocarray(p, 100000, sizeof(int)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], i * i);
  errno = 0;
  EXPECT_EQ(reallocarray(p, SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(p[9], 81);  // untouched by the failure
  free(p);
}

TEST(AlignedAllocation, EveryFunctionAlignsAsAsked) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Up to 4096 bytes of alignment and size a block comes from the class of a power of two.
  for (std::size_t a : {std::size_t{8}, std::size_t{16}, std::size_t{32}, std::size_t{64},
                        std::size_t{256}, std::size_t{512}, std::size_t{2048}, std::size_t{4096},
                        std::size_t{65536}, std::size_t{1} << 21}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{300000}}) {
      void* m = memalign(a, n);
      void* aa = aligned_alloc(a, n);
      void* pm = nullptr;
      ASSERT_EQ(posix_memalign(&pm, a, n), 0);
      for (void* p : {m, aa, pm}) {
        ASSERT_NE(p, nullptr) << a << " " << n;
        EXPECT_TRUE(aligned(p, a < 16 ? 16 : a)) << a << " " << n;
        EXPECT_GE(malloc_usable_size(p), n);
        std::memset(p, 0x5A, n);
        free(p);
      }
    }
  }
  // memalign takes any other alignment up to the next power of two.
  void* p = memalign(48, 100);
  EXPECT_TRUE(aligned(p, 64));
  free(p);
  void* v = valloc(100);
  EXPECT_TRUE(aligned(v, page));
  free(v);
  void* pv = pvalloc(page + 1);
  EXPECT_TRUE(aligned(pv, page));
  EXPECT_GE(malloc_usable_size(pv), 2 * page);  // the size is taken up to whole pages
  free(pv);
}

TEST(AlignedAllocation, BadAlignmentsAreRejectedWithEinval) {
  for (std::size_t a : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{24},
                        std::size_t{48}, (std::size_t{1} << 63) + 1}) {
    void* untouched = &a;
    void* result = untouched;
    if (a != 4) {  // 4 is a power of two, but not a multiple of sizeof(void*)
      errno = 0;
      EXPECT_EQ(aligned_alloc(a, 64), nullptr) << a;
      EXPECT_EQ(errno, EINVAL) << a;
    }
    EXPECT_EQ(posix_memalign(&result, a, 64), EINVAL) << a;
    EXPECT_EQ(result, untouched) << a;
  }
  errno = 0;
  EXPECT_EQ(memalign((std::size_t{1} << 63) + 1, 64), nullptr);  // no power of two above it
  EXPECT_EQ(errno, EINVAL);
}

TEST(AlignedAllocation, ExhaustionFailsWithEnomem) {
  errno = 0;
  EXPECT_EQ(memalign(4096, huge), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(aligned_alloc(64, SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  void* result = nullptr;
  EXPECT_EQ(posix_memalign(&result, 64, huge), ENOMEM);
  EXPECT_EQ(result, nullptr);
  errno = 0;
  EXPECT_EQ(pvalloc(SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// Sizes whose mapping would need more than SIZE_MAX bytes once the alignment and the page are
// added: every aligned function refuses them (the arithmetic must not wrap to a small block).
TEST(AlignedAllocation, SizesNearTheLimitFailWithEnomem) {
  const std::size_t alignments[] = {32, 64, 4096, 65536, std::size_t{1} << 20};
  const std::size_t below_max[] = {1, 100, 4000, 4144, 8192, 70000};
  for (std::size_t a : alignments) {
    for (std::size_t k : below_max) {
      const std::size_t n = SIZE_MAX - k;
      SCOPED_TRACE(testing::Message() << "alignment " << a << ", SIZE_MAX - " << k);
      void* result = &result;
      EXPECT_EQ(posix_memalign(&result, a, n), ENOMEM);
      EXPECT_EQ(result, &result);
      errno = 0;
      EXPECT_EQ(aligned_alloc(a, n), nullptr);
      EXPECT_EQ(errno, ENOMEM);
      errno = 0;
      EXPECT_EQ(memalign(a, n), nullptr);
      EXPECT_EQ(errno, ENOMEM);
    }
  }
  for (std::size_t k : below_max) {
    errno = 0;
    EXPECT_EQ(valloc(SIZE_MAX - k), nullptr) << k;
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(pvalloc(SIZE_MAX - k), nullptr) << k;
    EXPECT_EQ(errno, ENOMEM);
  }
}

// A call that succeeds leaves errno as it was, even when a system call on the way failed: here
// the mapping after a large block is taken, so that growing it where it lies fails and the
// block is moved.
TEST(Errno, SurvivesASuccessfulReallocOfALargeBlockThatHadToMove) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* p = malloc(1 << 20);
  ASSERT_NE(p, nullptr);
  fill(p, 1 << 20, 4);
  // The block's mapping ends right after its usable bytes and four closing words.
  char* end = static_cast<char*>(p) + malloc_usable_size(p) + 4 * sizeof(void*);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(end) % page, 0u);
  // Taken by this mapping, or already by another one (the system places mappings side by side).
  void* guard =
      mmap(end, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (guard == MAP_FAILED) {
    ASSERT_EQ(errno, EEXIST);
    guard = nullptr;
  }
  errno = EDOM;
  void* q = realloc(p, 3 << 20);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_NE(q, p);
  EXPECT_TRUE(holds(q, 1 << 20, 4));
  free(q);
  if (guard) munmap(guard, page);
}

TEST(MallocUsableSize, NullIsZero) { EXPECT_EQ(malloc_usable_size(nullptr), 0u); }

// A pointer inside a large block has no usable size: 0, as glibc answers, never the caller's
// bytes read as a tag.
TEST(MallocUsableSize, APointerInsideALargeBlockHasNone) {
  char* p = static_cast<char*>(calloc(1, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), std::size_t{1} << 20);
  EXPECT_EQ(malloc_usable_size(p + 4096), 0u);
  free(p);
}

// Blocks of the C library's own allocator (as a program has them when they were allocated before
// kelto_malloc took over) go back to that allocator, never into the heap.
TEST(ForeignBlocks, GoBackToTheAllocatorThatMadeThem) {
  void* foreign = __libc_malloc(200);
  ASSERT_NE(foreign, nullptr);
  EXPECT_GE(malloc_usable_size(foreign), 200u);
  free(foreign);
  // The C library reuses the block it got back: it reached its own free.
  void* again = __libc_malloc(200);
  EXPECT_EQ(again, foreign);

  fill(again, 200, 11);
  void* moved = realloc(again, 5000);  // leaves the C library's heap for this one
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(holds(moved, 200, 11));
  EXPECT_GE(malloc_usable_size(moved), 5000u);
  free(moved);

  void* big = __libc_malloc(1 << 20);  // a mapping of the C library's own
  free(big);
  void* last = __libc_malloc(64);
  EXPECT_EQ(realloc(last, 0), nullptr);
}

TEST(OperatorNew, EveryFormAllocatesAndDeletes) {
  void* p = ::operator new(100);
  std::memset(p, 1, 100);
  ::operator delete(p);
  p = ::operator new[](100);
  ::operator delete[](p, 100);
  p = ::operator new(100, std::nothrow);
  ASSERT_NE(p, nullptr);
  ::operator delete(p, std::nothrow);
  p = ::operator new[](100, std::nothrow);
  ::operator delete[](p, std::nothrow);
  p = ::operator new(0);
  ASSERT_NE(p, nullptr);
  ::operator delete (p, std::size_t{0});
  for (std::size_t a :
       {std::size_t{16}, std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
    const auto al = static_cast<std::align_val_t>(a);
    void* q[4] = {::operator new(200, al), ::operator new[](200, al),
                  ::operator new(200, al, std::nothrow), ::operator new[](200, al, std::nothrow)};
    for (void* b : q) {
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(aligned(b, a)) << a;
    }
    ::operator delete(q[0], al);
    ::operator delete[](q[1], std::size_t{200}, al);
    ::operator delete(q[2], al, std::nothrow);
    ::operator delete[](q[3], al, std::nothrow);
  }
  struct alignas(256) wide {
    char bytes[256];
  };
  wide* w = new wide[3];
  EXPECT_TRUE(aligned(w, 256));
  delete[] w;
}

TEST(OperatorNew, ExhaustionThrowsBadAllocOrReturnsNull) {
  EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(::operator new[](huge)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(::operator new (huge, std::align_val_t{64})), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t{4096}, std::nothrow), nullptr);
}

namespace {
int handler_calls = 0;
void give_up_handler() {
  ++handler_calls;
  std::set_new_handler(nullptr);  // the next failure throws (or returns null)
}
void throwing_handler() {
  ++handler_calls;
  throw std::bad_alloc();
}
}  // namespace

TEST(OperatorNew, CallsTheNewHandlerBeforeGivingUp) {
  handler_calls = 0;
  std::set_new_handler(give_up_handler);
  EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(handler_calls, 1);

  std::set_new_handler(give_up_handler);
  EXPECT_EQ(::operator new (huge, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_EQ(handler_calls, 2);

  // A handler that throws bad_alloc ends the nothrow forms with null.
  std::set_new_handler(throwing_handler);
  EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
  EXPECT_EQ(handler_calls, 3);
  EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(handler_calls, 4);
  std::set_new_handler(nullptr);
}

namespace {
void* reserve = nullptr;
void release_reserve_handler() {
  ++handler_calls;
  std::free(reserve);
  reserve = nullptr;
}
}  // namespace

TEST(OperatorNew, RetriesAfterTheHandlerMadeRoom) {
  // In a child process whose address space is limited so that a 200 MiB block fails until the
  // handler gives back a 256 MiB reserve.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    reserve = std::malloc(256 * mib);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!reserve || !statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 64 * mib;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    if (std::malloc(200 * mib) != nullptr) _exit(4);  // the limit holds
    handler_calls = 0;
    std::set_new_handler(release_reserve_handler);
    void* p = ::operator new(200 * mib);
    _exit(p != nullptr && handler_calls == 1 && reserve == nullptr ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
