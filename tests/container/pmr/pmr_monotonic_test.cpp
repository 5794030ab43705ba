// The monotonic arena over a recording upstream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "recording_resource.hpp"

namespace pmr = kelto::container::pmr;
using kelto::test::recording_resource;
using kelto::test::upstream_failure;
using sizes = std::vector<std::size_t>;

namespace {

// A fresh resource holds no buffer and asks upstream for nothing; the first upstream request waits
// for the first allocation. A null upstream argument is replaced by the default resource.
TEST(PmrMonotonic, DefaultStateAndUpstream) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  EXPECT_EQ(pmr::monotonic_buffer_resource::initial_next_buffer_size, 256u);
  EXPECT_EQ(r.next_buffer_size(), 256u);
  EXPECT_EQ(r.current_buffer(), nullptr);
  EXPECT_EQ(r.remaining_storage(1), 0u);
  EXPECT_EQ(r.upstream_resource(), &up);
  EXPECT_TRUE(up.events().empty());

  pmr::monotonic_buffer_resource on_default;
  EXPECT_EQ(on_default.upstream_resource(), pmr::get_default_resource());
  pmr::monotonic_buffer_resource null_upstream(nullptr);
  EXPECT_EQ(null_upstream.upstream_resource(), pmr::get_default_resource());
}

TEST(PmrMonotonic, FirstRequestOpensABufferOfTheRightSize) {
  struct row {
    std::size_t bytes, upstream_request, next_size, remaining;
  };
  // The request size is the usable size plus a 16-byte header, and the next size doubles once a
  // buffer is opened. For 1000 bytes, 256 is raised to 1024, upstream sees 1024 + 16 = 1040, 24
  // bytes remain and the next size becomes 2048.
  const row table[] = {
      {100, 272, 512, 156},    // 256 usable + 16 header
      {1000, 1040, 2048, 24},  // raised to the next power of two
      {1024, 1040, 2048, 0},   // exactly full
      {0, 0, 256, 0},          // no current buffer: nothing from upstream, null result
  };
  for (const row& t : table) {
    recording_resource up;
    pmr::monotonic_buffer_resource r(&up);
    void* p = r.allocate(t.bytes, 8);
    if (t.upstream_request == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(up.events().empty());
    } else {
      EXPECT_EQ(up.requests(), sizes{t.upstream_request}) << t.bytes;
      EXPECT_EQ(up.alignments(), sizes{8});
      // The first block starts directly behind the header, so the header has to stay a multiple of
      // 8 to keep the block aligned.
      EXPECT_EQ(p, static_cast<char*>(up.events()[0].p) + 16);
    }
    EXPECT_EQ(r.next_buffer_size(), t.next_size) << t.bytes;
    EXPECT_EQ(r.remaining_storage(1), t.remaining) << t.bytes;
  }
}

// The first request fills its 1024 bytes exactly and leaves the next size at 2048. The single byte
// that follows therefore costs a buffer of 2048 + 16 = 2064.
TEST(PmrMonotonic, ExactlyFullBufferOpensAnotherOnTheNextRequest) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  (void)r.allocate(1024, 8);
  (void)r.allocate(1, 1);
  EXPECT_EQ(up.requests(), (sizes{1040, 2064}));
}

TEST(PmrMonotonic, GrowthDoublesAndTheRestIsAbandoned) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  char* a = static_cast<char*>(r.allocate(200, 8));  // buffer of 256: 56 left
  char* b = static_cast<char*>(r.allocate(56, 8));   // exactly the rest
  EXPECT_EQ(b, a + 200);
  (void)r.allocate(300, 8);  // 512: 212 left
  (void)r.allocate(250, 8);  // does not fit: 1024, the 212 are lost
  (void)r.allocate(8, 8);    // fits in the 1024 buffer, not in the lost rest
  EXPECT_EQ(up.requests(), (sizes{272, 528, 1040}));
  EXPECT_EQ(r.next_buffer_size(), 2048u);
  // The request for 8 bytes cannot start at offset 250, so it moves to 256 and ends at 264, which
  // leaves 760 of the 1024 bytes.
  EXPECT_EQ(r.remaining_storage(1), 1024u - 256 - 8);  // 250 bytes, a gap of 6, 8 bytes
}

TEST(PmrMonotonic, AlignedRequestsSkipTheGap) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  char* a = static_cast<char*>(r.allocate(3, 1));
  char* b = static_cast<char*>(r.allocate(8, 8));
  // Three bytes are used, so the next multiple of 8 lies 5 bytes further on. The skipped bytes are
  // not handed out later: the 4-aligned request lands after b, not in the gap.
  EXPECT_EQ(b, a + 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
  char* c = static_cast<char*>(r.allocate(1, 4));
  EXPECT_EQ(c, b + 8);
}

TEST(PmrMonotonic, InitialSizeConstructor) {
  // An initial size is rounded up to a power of two and is never below 16, so 17 gives 32 and 5000
  // gives 8192. It only sets the next size; no buffer is opened yet.
  const std::pair<std::size_t, std::size_t> table[] = {{0, 16},      {16, 16},     {17, 32},
                                                       {4096, 4096}, {5000, 8192}, {1, 16}};
  for (auto [initial, next] : table) {
    recording_resource up;
    pmr::monotonic_buffer_resource r(initial, &up);
    EXPECT_EQ(r.next_buffer_size(), next) << initial;
    EXPECT_EQ(r.current_buffer(), nullptr);
  }
  recording_resource up;
  pmr::monotonic_buffer_resource r(5000, &up);
  (void)r.allocate(1, 1);
  EXPECT_EQ(up.requests(), sizes{8192 + 16});
  EXPECT_EQ(r.next_buffer_size(), 16384u);
}

TEST(PmrMonotonic, HugeSizesSaturate) {
  recording_resource up;
  // 2^63 + 1 is above 2^63 - 1: taken as it is, and doubling saturates.
  pmr::monotonic_buffer_resource r(std::size_t(1) << 63 | 1, &up);
  EXPECT_EQ(r.next_buffer_size(), (std::size_t(1) << 63 | 1));
  // Address 16 is not real memory, so this resource may be constructed and queried but never
  // allocated from. No power of two lies above SIZE_MAX, so the next size stays there instead of
  // wrapping to 0.
  pmr::monotonic_buffer_resource huge_caller(reinterpret_cast<void*>(16), SIZE_MAX, &up);
  EXPECT_EQ(huge_caller.next_buffer_size(), SIZE_MAX);
}

TEST(PmrMonotonic, CallerBufferIsUsedFirstAndNeverGivenBack) {
  // With a caller's buffer the next size is the smallest power of two above the buffer's size, and
  // at least 512. A size of 511 still gives 512, while exactly 512 moves on to 1024.
  const std::pair<std::size_t, std::size_t> table[] = {{0, 512},   {100, 512},  {256, 512},
                                                       {511, 512}, {512, 1024}, {1000, 1024}};
  alignas(16) static char storage[1000];
  for (auto [size, next] : table) {
    recording_resource up;
    pmr::monotonic_buffer_resource r(storage, size, &up);
    EXPECT_EQ(r.next_buffer_size(), next) << size;
    EXPECT_EQ(r.current_buffer(), storage);
  }

  recording_resource up;
  {
    pmr::monotonic_buffer_resource r(storage, 100, &up);
    char* a = static_cast<char*>(r.allocate(40, 8));
    char* b = static_cast<char*>(r.allocate(40, 8));
    EXPECT_EQ(a, storage);
    EXPECT_EQ(b, storage + 40);
    EXPECT_EQ(r.current_buffer(), storage + 80);
    EXPECT_TRUE(up.events().empty());
    (void)r.allocate(40, 8);  // 20 left: first upstream buffer, of the next size 512
    EXPECT_EQ(up.requests(), sizes{528});

    r.release();
    EXPECT_EQ(up.releases(), sizes{528});
    EXPECT_EQ(r.current_buffer(), nullptr);
    // Release returns to the fixed 256, not to the 512 that was derived from the caller's buffer.
    EXPECT_EQ(r.next_buffer_size(), 256u);
    char* after = static_cast<char*>(r.allocate(8, 8));  // the caller's buffer is not used again
    EXPECT_TRUE(after < storage || after >= storage + sizeof storage);
  }
  // Had the caller's storage been handed to upstream, it would count here as a release without a
  // matching request.
  EXPECT_EQ(up.mismatched_releases(), 0);
  EXPECT_EQ(up.live_blocks(), 0u);
}

TEST(PmrMonotonic, RemainingStorageAtAnOddAddress) {
  alignas(16) char storage[32];
  // The buffer starts one byte past a 16-byte boundary, so the gap is 7 for alignment 8 and 15 for
  // alignment 16. The null upstream means the allocation below can only succeed from these 10
  // bytes.
  pmr::monotonic_buffer_resource r(storage + 1, 10, pmr::null_memory_resource());
  std::size_t gap = 99;
  EXPECT_EQ(r.remaining_storage(8, gap), 3u);
  EXPECT_EQ(gap, 7u);
  // The gap of 15 exceeds the 10 bytes left. The result must be 0, not the wrapped difference,
  // although the gap is still reported in full.
  EXPECT_EQ(r.remaining_storage(16, gap), 0u);
  EXPECT_EQ(gap, 15u);
  EXPECT_EQ(r.remaining_storage(1, gap), 10u);
  EXPECT_EQ(gap, 0u);
  // The 3 bytes at the aligned address are really there.
  EXPECT_EQ(r.allocate(3, 8), storage + 8);
  EXPECT_EQ(r.remaining_storage(1), 0u);
}

// A 0-byte request when the rest of the buffer is smaller than the alignment gap must not step
// past the end of the buffer.
TEST(PmrMonotonic, ZeroBytesWithAGapLargerThanTheRestStaysInside) {
  alignas(16) char storage[32];
  recording_resource up;
  pmr::monotonic_buffer_resource r(storage + 1, 3, &up);  // gap for 8 is 7, rest 3
  void* p = r.allocate(0, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  // The caller's 3 bytes set the next size to 512, hence 512 + 16. The zero-byte request opens
  // this buffer but takes nothing from it, so all 512 bytes remain.
  EXPECT_EQ(up.requests(), sizes{528});  // a fresh buffer
  EXPECT_EQ(r.remaining_storage(1), 512u);
  // Later requests come from memory the resource owns.
  char* q = static_cast<char*>(r.allocate(100, 8));
  char* start = static_cast<char*>(up.events()[0].p);
  EXPECT_GE(q, start + 16);
  EXPECT_LE(q + 100, start + 528);
}

// Alignments above 8 are refused before any state changes: the position stays, no buffer is
// opened, and the next size keeps the 512 left by the first allocation.
TEST(PmrMonotonic, StrictAlignmentIsRefusedWithNothingChanged) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  (void)r.allocate(10, 8);
  const void* position = r.current_buffer();
  for (std::size_t alignment : {16, 32, 4096}) {
    EXPECT_THROW((void)r.allocate(1, alignment), std::bad_alloc);
  }
  EXPECT_EQ(r.current_buffer(), position);
  EXPECT_EQ(r.next_buffer_size(), 512u);
  EXPECT_EQ(up.requests().size(), 1u);
}

TEST(PmrMonotonic, OversizedRequestThrowsAfterRaisingTheNextSize) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  // Adding the 16-byte header to SIZE_MAX - 8 would wrap, so the request fails before upstream is
  // called. No power of two is large enough either, so the next size becomes the requested size
  // itself and keeps that value.
  EXPECT_THROW((void)r.allocate(SIZE_MAX - 8, 8), std::bad_alloc);
  EXPECT_EQ(r.next_buffer_size(), SIZE_MAX - 8);
  EXPECT_TRUE(up.events().empty());
  EXPECT_EQ(r.current_buffer(), nullptr);
}

TEST(PmrMonotonic, UpstreamExceptionPassesThroughWithTheStateKept) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  // 250 of 256 bytes are taken. The 6 left cannot hold the next request, which forces the upstream
  // call that is made to fail.
  char* a = static_cast<char*>(r.allocate(250, 8));
  up.fail_next();
  EXPECT_THROW((void)r.allocate(1000, 8), upstream_failure);
  EXPECT_EQ(r.current_buffer(), a + 250);
  EXPECT_EQ(r.remaining_storage(1), 6u);
  EXPECT_EQ(r.next_buffer_size(), 1024u);  // raised before the request, kept
  (void)r.allocate(1000, 8);               // and the resource goes on
  EXPECT_EQ(up.requests(), (sizes{272, 1040}));
}

TEST(PmrMonotonic, ReleaseGivesBuffersBackNewestFirstAndResets) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(5000, &up);
  (void)r.allocate(100, 8);
  (void)r.allocate(9000, 8);
  (void)r.allocate(20000, 8);
  // The initial 5000 becomes 8192, and each opened buffer doubles the size: 8192, 16384 and 32768,
  // each plus 16 for the header.
  const sizes requested{8208, 16400, 32784};
  EXPECT_EQ(up.requests(), requested);
  // This refers to the live log, so the releases made below show up in it without fetching it
  // again.
  const auto& ev = up.events();
  r.release();
  ASSERT_EQ(ev.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    // Event 3 must mirror event 2, event 4 event 1 and event 5 event 0, with the same address,
    // size and alignment.
    EXPECT_EQ(ev[3 + i].p, ev[2 - i].p);
    EXPECT_EQ(ev[3 + i].bytes, ev[2 - i].bytes);
    EXPECT_EQ(ev[3 + i].alignment, 8u);
  }
  // The reset goes to 256 even though the resource was constructed with 5000.
  EXPECT_EQ(r.next_buffer_size(), 256u);
  EXPECT_EQ(r.current_buffer(), nullptr);
  EXPECT_EQ(r.remaining_storage(1), 0u);
  r.release();  // nothing more
  EXPECT_EQ(ev.size(), 6u);
  (void)r.allocate(8, 8);
  EXPECT_EQ(up.requests().back(), 272u);
}

TEST(PmrMonotonic, DestructionReleasesEverything) {
  recording_resource up;
  {
    pmr::monotonic_buffer_resource r(&up);
    // Each block takes 104 bytes with its gap, so the fifty blocks spread over five buffers.
    // Filling them completely would damage the headers if a block overlapped one, and the release
    // checks below would notice.
    for (int i = 0; i < 50; ++i) std::memset(r.allocate(100, 8), i, 100);
  }
  EXPECT_EQ(up.live_blocks(), 0u);
  EXPECT_EQ(up.mismatched_releases(), 0);
  EXPECT_EQ(up.requests().size(), up.releases().size());
}

// Memory only comes back through release or destruction, so deallocate neither reaches upstream
// nor rewinds the position. Two resources over the same upstream still compare unequal.
TEST(PmrMonotonic, DeallocateChangesNothingAndEqualityIsIdentity) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up), other(&up);
  void* p = r.allocate(16, 8);
  const std::size_t before = r.remaining_storage(1);
  r.deallocate(p, 16, 8);
  EXPECT_EQ(r.remaining_storage(1), before);
  EXPECT_EQ(up.releases().size(), 0u);
  EXPECT_TRUE(r.is_equal(r));
  EXPECT_FALSE(r.is_equal(other));
  EXPECT_FALSE(r.is_equal(up));
}

TEST(PmrMonotonic, ManySmallBlocksAreDistinctAndKeepTheirContents) {
  recording_resource up;
  pmr::monotonic_buffer_resource r(&up);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 1000; ++i) {
    // Sizes cycle from 1 to 37 and alignments alternate between 1 and 8, so gaps of varying width
    // occur. The check loop has to repeat this formula exactly.
    const std::size_t n = 1 + i % 37;
    auto* p = static_cast<unsigned char*>(r.allocate(n, i % 2 ? 8 : 1));
    std::memset(p, i & 0xFF, n);
    blocks.push_back(p);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::size_t n = 1 + i % 37;
    // Checking starts only after the last allocation, so a later block written over an earlier one
    // is caught. Neighbouring blocks carry different fill values.
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(blocks[i][k], i & 0xFF) << i;
  }
}

}  // namespace
