// Every bad free kelto_malloc can see ends the process with one line that names it: interior
// pointers of every kind of block, double frees in every state a block can be in when it comes
// back, and pointers that belong to no allocator. Each case runs in a child process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

char* at(void* p, std::ptrdiff_t offset) { return static_cast<char*>(p) + offset; }

void free_twice(void* p) {
  std::free(p);
  std::free(p);
}

// A block of a span whose blocks have all come back, while another span serves its class: the
// span is then kept empty (or unmapped) and the block lies in no live span.
void free_after_its_span_emptied() {
  constexpr std::size_t size = 3000;  // about twenty blocks a span
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(size));
  void* first = blocks.front();
  for (void* b : blocks) {
    if (reinterpret_cast<std::uintptr_t>(b) >> 16 == reinterpret_cast<std::uintptr_t>(first) >> 16)
      std::free(b);
  }
  std::free(first);
}

// Freed by another thread (onto its span's remote list), then by the thread that made it.
void free_by_another_thread_then_by_the_owner() {
  void* p = std::malloc(64);
  std::thread([p] { std::free(p); }).join();
  std::free(p);
}

// A large block whose mapping went back to the system at once (too large to be kept).
void free_after_unmapping() {
  void* p = std::malloc(std::size_t{64} << 20);
  std::free(p);
  std::free(p);
}

// In a thread of its own, whose first span of the class is fresh: the block after the first one
// was carved onto the span's list but never handed out.
void free_a_block_never_handed_out() {
  std::thread([] { std::free(at(std::malloc(32), 32)); }).join();
}

// Freed by the thread that made it, then by another one.
void free_by_the_owner_then_another_thread() {
  void* p = std::malloc(64);
  std::free(p);
  std::thread([p] { std::free(p); }).join();
}

// The block after the first one of a fresh span, carved onto the owner's list but never handed
// out, freed by another thread while the owner lives.
void free_a_block_never_handed_out_by_another_thread() {
  std::thread([] {
    char* p = static_cast<char*>(std::malloc(32));
    std::thread([p] { std::free(p + 32); }).join();
  }).join();
}

void* aligned(std::size_t alignment, std::size_t size) {
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

struct bad_free {
  const char* what;
  std::function<void()> run;
  const char* says;
};

}  // namespace

TEST(BadFreeDeathTest, EveryBadFreeEndsTheProcessWithItsOwnMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bad_free cases[] = {
      // Interior pointers: the words before them are the caller's zero bytes.
      {"inside a span's block", [] { std::free(at(std::calloc(1, 48), 16)); },
       "free of a pointer that is no block \\(small block\\)"},
      {"inside a heap chunk", [] { std::free(at(std::calloc(1, 10000), 64)); },
       "invalid pointer \\(no chunk's tag\\)"},
      {"inside a large block", [] { std::free(at(std::calloc(1, 1 << 20), 3 * 4096 + 16)); },
       "double free or invalid pointer \\(large block\\)"},
      {"inside an aligned large block", [] { std::free(at(aligned(65536, 300000), 64)); },
       "double free or invalid pointer \\(large block\\)"},
      {"at a page start inside a large block",
       [] { std::free(at(std::malloc(1 << 20), 8192 - 16)); },
       "double free or invalid pointer \\(large block\\)"},
      {"inside an aligned heap chunk",
       [] {
         void* p = aligned(8192, 10000);
         std::memset(p, 0, 10000);
         std::free(at(p, 4096));
       },
       "invalid pointer \\(no chunk's tag\\)"},
      // Double frees in every state.
      {"twice by its owner (small block)", [] { free_twice(std::malloc(48)); },
       "double free \\(small block\\)"},
      {"by another thread, then its owner", free_by_another_thread_then_by_the_owner,
       "double free \\(small block freed by another thread\\)"},
      {"by its owner, then another thread", free_by_the_owner_then_another_thread,
       "double free \\(small block freed by another thread\\)"},
      {"never handed out, by another thread", free_a_block_never_handed_out_by_another_thread,
       "double free \\(small block freed by another thread\\)"},
      {"after its span emptied", free_after_its_span_emptied,
       "double free or invalid pointer \\(small block of an empty span\\)"},
      {"never handed out (small block)", free_a_block_never_handed_out,
       "double free \\(small block\\)"},
      {"inside a shared span's block", [] { std::free(at(std::calloc(1, 6000), 16)); },
       "free of a pointer that is no block \\(small block\\)"},
      {"twice (block of a shared span)", [] { free_twice(std::malloc(6000)); },
       "double free \\(block of a shared span\\)"},
      {"by one thread, then another (block of a shared span)",
       [] {
         void* p = std::malloc(6000);
         std::free(p);
         std::thread([p] { std::free(p); }).join();
       },
       "double free \\(block of a shared span\\)"},
      {"waiting in a thread's cache, never handed out (block of a shared span)",
       [] {
         // The blocks taken with the first one wait in the thread's cache, carrying the mark.
         char* p = static_cast<char*>(std::malloc(6000));
         std::free(p + 6144);
       },
       "double free \\(block of a shared span\\)"},
      {"twice (heap chunk)", [] { free_twice(std::malloc(10000)); }, "double free"},
      {"twice (aligned heap chunk)", [] { free_twice(aligned(8192, 10000)); }, "double free"},
      {"twice (large block kept for reuse)", [] { free_twice(std::malloc(1 << 20)); },
       "double free or invalid pointer \\(large block\\)"},
      {"twice (large block unmapped)", free_after_unmapping,
       "double free or invalid pointer \\(no block of any allocator\\)"},
      // A pointer no allocator made, in memory that is not mapped.
      {"to unmapped memory",
       [] {
         void* m = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         munmap(m, 65536);
         std::free(at(m, 4096 + 16));
       },
       "double free or invalid pointer \\(no block of any allocator\\)"},
  };
  for (const bad_free& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.run(), c.says);
  }
}

// realloc is as strict as free: a pointer inside a block, or a freed one, is no block to resize,
// even to a size the block could hold where it lies.
TEST(BadFreeDeathTest, ReallocOfAPointerThatIsNoLiveBlockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ (void)!std::realloc(at(std::calloc(1, 48), 16), 20); },
               "realloc of an invalid pointer \\(small block\\)");
  EXPECT_DEATH({ (void)!std::realloc(at(std::calloc(1, 1 << 20), 5 * 4096 + 16), 100); },
               "realloc of an invalid pointer \\(large block\\)");
  // A freed block resized to a size it would keep where it lies: handed out twice, else.
  EXPECT_DEATH(
      {
        void* p = std::malloc(100);
        std::free(p);
        (void)!std::realloc(p, 90);
      },
      "realloc of a freed block \\(small block\\)");
  EXPECT_DEATH(
      {
        void* p = std::malloc(100);
        std::thread([p] { std::free(p); }).join();
        (void)!std::realloc(p, 90);
      },
      "realloc of a freed block \\(small block\\)");
}

// malloc_usable_size of a pointer that starts no live block reads no caller's bytes as a size:
// it answers 0, as glibc does for a freed block, and a live block's answer holds its request.
TEST(BadFree, UsableSizeOfAPointerThatIsNoLiveBlockIsZero) {
  struct probe {
    const char* what;
    std::size_t size;
    std::ptrdiff_t offset;
    bool freed;
  } const cases[] = {
      {"inside a small block", 1000, 16, false},
      {"a freed small block", 1000, 0, true},
      {"inside a block of a shared span", 6000, 16, false},
      {"a freed block of a shared span", 6000, 0, true},
      {"inside a heap chunk", 10000, 16, false},
      {"deep inside a heap chunk", 100000, 5000, false},
      {"a freed heap chunk", 10000, 0, true},
      {"inside a freed heap chunk", 10000, 16, true},
      {"inside a large block", 1 << 20, 16, false},
      // Freed, and its mapping gone: too large to be kept, so given back at once.
      {"a large block given back", std::size_t{100} << 20, 0, true},
  };
  for (const probe& c : cases) {
    SCOPED_TRACE(c.what);
    void* keep = std::calloc(1, c.size);  // a live neighbour, so that a freed chunk stays a chunk
    void* p = std::calloc(1, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), c.size);
    if (c.freed) std::free(p);
    EXPECT_EQ(malloc_usable_size(at(p, c.offset)), 0u);
    if (!c.freed) std::free(p);
    std::free(keep);
  }
}
