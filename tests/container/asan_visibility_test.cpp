// What AddressSanitizer sees of the heap's blocks (built only where the heap tells it): every
// usable byte of a live block, however the block was obtained, and nothing past its usable end
// or of a block once it is freed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kelto/container/vemalloc.hpp"

namespace kc = kelto::container;

namespace {

void write_byte(void* at) { *static_cast<volatile unsigned char*>(at) = 0x5A; }
unsigned char read_byte(const void* at) { return *static_cast<const volatile unsigned char*>(at); }

// A block obtained one way: the block, its usable size, and what to free besides it.
struct obtained {
  void* block = nullptr;
  std::size_t usable = 0;
  std::vector<void*> others;
};

obtained by_malloc(std::size_t n) {
  obtained o;
  o.block = kc::vemalloc_malloc(n);
  o.usable = kc::vemalloc_size(o.block);
  return o;
}

obtained by_memalign(std::size_t n, std::size_t alignment) {
  obtained o;
  o.block = kc::vemalloc_memalign(n, alignment);
  o.usable = kc::vemalloc_size(o.block);
  return o;
}

obtained by_alloc_command() {
  obtained o;
  o.block = kc::vemalloc_alloc(100, 300, &o.usable);
  return o;
}

// A block grown forward into a free neighbour.
obtained by_grow() {
  obtained o;
  o.block = kc::vemalloc_malloc(100);
  void* after = kc::vemalloc_malloc(2000);
  o.others.push_back(kc::vemalloc_malloc(100));  // keeps the freed neighbour out of the top
  kc::vemalloc_free(after);
  if (!kc::vemalloc_grow(o.block, 800, 800, &o.usable)) o.usable = 0;
  return o;
}

// A block cut down where it lies: the cut-off tail must be hidden.
obtained by_shrink() {
  obtained o;
  o.block = kc::vemalloc_malloc(1000);
  if (!kc::vemalloc_shrink(o.block, 100, 100, &o.usable, 1)) o.usable = 0;
  return o;
}

// A block grown backwards into its freed predecessor: the block now starts earlier.
obtained by_backward_growth() {
  obtained o;
  void* before = nullptr;
  void* block = nullptr;
  // Two neighbours in address order (the heap may serve the first request from anywhere).
  for (int i = 0; i < 8 && !block; ++i) {
    void* a = kc::vemalloc_malloc(200);
    void* b = kc::vemalloc_malloc(40);
    if (static_cast<char*>(a) + kc::vemalloc_chunksize(a) == static_cast<char*>(b)) {
      before = a;
      block = b;
    } else {
      o.others.push_back(a);
      o.others.push_back(b);
    }
  }
  if (!block) return o;
  o.others.push_back(kc::vemalloc_malloc(40));  // keeps the block off the top
  kc::vemalloc_free(before);
  const auto r =
      kc::vemalloc_allocation_command(kc::CMD_GROW_BACKWARD, 16, 208, 208, &o.usable, block);
  if (r.block && r.in_place) {
    o.block = r.block;
  } else {
    o.others.push_back(block);
    o.usable = 0;
  }
  return o;
}

// The middle element of a bulk allocation.
obtained by_multialloc() {
  obtained o;
  kelto_cont_memchain_impl chain{0, nullptr, &chain.root};
  if (!kc::vemalloc_multialloc_nodes(3, 40, 3, &chain)) return o;
  void* first = chain.root;
  o.block = *static_cast<void**>(first);
  o.usable = kc::vemalloc_size(o.block);
  o.others.push_back(first);
  o.others.push_back(*static_cast<void**>(o.block));
  return o;
}

struct way {
  const char* name;
  obtained (*get)();
};

const way ways[] = {
    {"malloc, smallest chunk", [] { return by_malloc(24); }},
    {"malloc, small", [] { return by_malloc(100); }},
    {"malloc, tree-sized", [] { return by_malloc(5000); }},
    {"malloc, own mapping", [] { return by_malloc(1 << 20); }},
    {"memalign 16", [] { return by_memalign(100, 16); }},
    {"memalign 64", [] { return by_memalign(100, 64); }},
    {"memalign 4096, own mapping", [] { return by_memalign(600000, 4096); }},
    {"allocation command, new block", by_alloc_command},
    {"grown forward", by_grow},
    {"shrunk", by_shrink},
    {"grown backward", by_backward_growth},
    {"bulk element", by_multialloc},
};

class AsanVisibility : public ::testing::TestWithParam<way> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(AsanVisibility, UsableBytesOnlyWhileLive) {
  obtained o = GetParam().get();
  ASSERT_NE(o.block, nullptr);
  ASSERT_NE(o.usable, 0u) << "the block was not obtained this way";
  auto* bytes = static_cast<unsigned char*>(o.block);
  // Every usable byte may be written and read: the sanitizer would stop the test otherwise.
  std::memset(bytes, 0xA5, o.usable);
  EXPECT_EQ(read_byte(bytes + o.usable - 1), 0xA5);
  EXPECT_DEATH(write_byte(bytes + o.usable), "AddressSanitizer: use-after-poison");
  EXPECT_DEATH(read_byte(bytes - 1), "AddressSanitizer: use-after-poison");

  kc::vemalloc_free(o.block);
  for (void* p : o.others) kc::vemalloc_free(p);
  // A freed block in a segment is hidden; a freed mapping is gone altogether.
  EXPECT_DEATH(read_byte(bytes), "AddressSanitizer: (use-after-poison|SEGV)");
  EXPECT_DEATH(write_byte(bytes + o.usable / 2), "AddressSanitizer: (use-after-poison|SEGV)");
}

INSTANTIATE_TEST_SUITE_P(EveryWayToGetABlock, AsanVisibility, ::testing::ValuesIn(ways),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
