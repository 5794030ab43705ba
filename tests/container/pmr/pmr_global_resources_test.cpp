// The new/delete and null resources, the default resource and the bad_alloc they report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "test_support.hpp"

namespace pmr = kelto::container::pmr;

namespace {

// Checks the two fixed resources and the process-wide default that can point at either of them or
// at a resource of the caller's. The first tests need no shared state: they compare identities,
// then allocate and release directly. The default-resource tests change a global, so each must end
// with the new/delete resource back in place, before the local resources it installed are
// destroyed.
TEST(PmrGlobalResources, FixedAddressesAndEquality) {
  pmr::memory_resource* nd = pmr::new_delete_resource();
  pmr::memory_resource* null = pmr::null_memory_resource();
  EXPECT_EQ(nd, pmr::new_delete_resource());
  EXPECT_EQ(null, pmr::null_memory_resource());
  EXPECT_NE(static_cast<void*>(nd), static_cast<void*>(null));
  EXPECT_TRUE(nd->is_equal(*nd));
  EXPECT_FALSE(nd->is_equal(*null));
  EXPECT_TRUE(null->is_equal(*null));
  EXPECT_FALSE(null->is_equal(*nd));
  EXPECT_TRUE(*nd == *nd);
  EXPECT_TRUE(*nd != *null);
}

TEST(PmrGlobalResources, NullResourceRefusesEverythingAndIgnoresReleases) {
  pmr::memory_resource* null = pmr::null_memory_resource();
  // Even a request for zero bytes must throw.
  for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(4096)}) {
    EXPECT_THROW((void)null->allocate(bytes), std::bad_alloc) << bytes;
  }
  // x is on the stack, so a release that was passed on to operator delete would be an invalid
  // free.
  int x = 0;
  null->deallocate(&x, sizeof x);  // no effect, no crash
  null->deallocate(nullptr, 0, 1);
  EXPECT_EQ(x, 0);
}

TEST(PmrGlobalResources, BadAllocSaysBadAllocationAndIsCaughtAsStandardTypes) {
  try {
    (void)pmr::null_memory_resource()->allocate(8);
    FAIL() << "no exception";
  } catch (const std::bad_alloc& e) {
    // The standard leaves the text of what() to the implementation, so this exact text cannot be
    // taken for granted from a plain std::bad_alloc.
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  // Caught by std::exception as well, with the same text.
  try {
    (void)pmr::null_memory_resource()->allocate(8);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
}

TEST(PmrGlobalResources, NewDeleteServesUsableMemoryOfEveryAlignment) {
  pmr::memory_resource* nd = pmr::new_delete_resource();
  struct request {
    std::size_t bytes, alignment;
  };
  // Alignments up to and well above the default new alignment (aligned forms).
  const request table[] = {{0, 8},   {1, 1},    {24, 8},   {100, 16},
                           {64, 32}, {100, 64}, {10, 256}, {5000, 4096}};
  // Every row must give a non-null block, the zero-byte one included. Filling the whole block lets
  // a memory checker notice one that is too short.
  for (const request& r : table) {
    void* p = nd->allocate(r.bytes, r.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % r.alignment, 0u)
        << r.bytes << "/" << r.alignment;
    std::memset(p, 0xA5, r.bytes);
    // The release repeats the size and alignment of the request, as the memory resource contract
    // demands.
    nd->deallocate(p, r.bytes, r.alignment);
  }
}

TEST(PmrGlobalResources, NewDeleteRefusesSizesThatWouldWrap) {
  // Rounding these up to the alignment wraps around to a tiny size.
  for (std::size_t bytes : {SIZE_MAX, SIZE_MAX - 10, SIZE_MAX - 63}) {
    // With alignment 64, SIZE_MAX - 10 plus 63 wraps to 52, which rounds down to 0, so an
    // unchecked request would succeed with far too little memory. SIZE_MAX - 63 is already a
    // multiple of 64 and has to be refused for its sheer size.
    EXPECT_THROW((void)pmr::new_delete_resource()->allocate(bytes, 64), std::bad_alloc) << bytes;
  }
}

TEST(PmrGlobalResources, NewDeletePassesExhaustionThrough) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on impossible sizes";
#endif
  if (kelto::test::under_valgrind())
    GTEST_SKIP() << "valgrind's allocator aborts instead of throwing";
  // SIZE_MAX / 2 does not wrap when rounded up to 64, so here the refusal comes from the allocator
  // itself. The two alignments lie on either side of the usual default new alignment.
  EXPECT_THROW((void)pmr::new_delete_resource()->allocate(SIZE_MAX / 2, 8), std::bad_alloc);
  EXPECT_THROW((void)pmr::new_delete_resource()->allocate(SIZE_MAX / 2, 64), std::bad_alloc);
}

// The default resource is process-wide: every test below puts back the new/delete resource.
TEST(PmrDefaultResource, StartsAsNewDeleteAndFollowsTheSetter) {
  EXPECT_EQ(pmr::get_default_resource(), pmr::new_delete_resource());

  EXPECT_EQ(pmr::set_default_resource(pmr::null_memory_resource()), pmr::new_delete_resource());
  EXPECT_EQ(pmr::get_default_resource(), pmr::null_memory_resource());

  // A resource built without an upstream copies the default when it is built.
  pmr::monotonic_buffer_resource built_under_null;
  EXPECT_EQ(built_under_null.upstream_resource(), pmr::null_memory_resource());

  pmr::monotonic_buffer_resource other;
  EXPECT_EQ(pmr::set_default_resource(&other), pmr::null_memory_resource());
  EXPECT_EQ(pmr::set_default_resource(&other), &other);  // second call returns the first's argument

  // Null restores the new/delete resource and returns the previous default.
  EXPECT_EQ(pmr::set_default_resource(nullptr), &other);
  // The default must have let go of other by now, since other is destroyed when the test ends.
  EXPECT_EQ(pmr::get_default_resource(), pmr::new_delete_resource());
  // The default has changed twice since this resource was built, yet its upstream stays the one it
  // took then.
  EXPECT_EQ(built_under_null.upstream_resource(), pmr::null_memory_resource());
}

TEST(PmrDefaultResource, ManyThreadsReadAndWriteIt) {
  pmr::monotonic_buffer_resource a, b;
  // The threads only raise this flag; the one expectation on it runs after they have been joined.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write while 1 and 3 read. The new/delete resource is a valid answer too,
        // because it stays the default until the first write.
        if (t % 2 == 0) {
          pmr::memory_resource* previous = pmr::set_default_resource(i % 2 ? &a : &b);
          if (previous != &a && previous != &b && previous != pmr::new_delete_resource()) {
            wrong = true;
          }
        } else {
          pmr::memory_resource* r = pmr::get_default_resource();
          if (r != &a && r != &b && r != pmr::new_delete_resource()) wrong = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Comes after the joins, so no writer can install a or b again before they are destroyed.
  pmr::set_default_resource(nullptr);
  EXPECT_FALSE(wrong);
}

}  // namespace
