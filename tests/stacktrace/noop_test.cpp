// The no-op stack-trace library: the same calls, no frames and no text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "kelto/stacktrace/frame.hpp"

namespace {

namespace st = kelto::stacktrace;

TEST(Noop, CollectLeavesTheOutputUntouched) {
  const void* out[8];
  // The array's own address is a non-null marker, so even a null written into a slot would show.
  const void* sentinel = &out;
  for (auto& slot : out) slot = sentinel;
  // Each pair is a capacity and a skip count. The last two capacities far exceed the eight slots,
  // so they hold only because nothing is written.
  const std::size_t counts[][2] = {
      {8, 0}, {8, 1}, {0, 0}, {std::size_t{1} << 32, 0}, {~std::size_t{0}, ~std::size_t{0}}};
  for (const auto& c : counts) {
    EXPECT_EQ(st::detail::this_thread_frames::collect(out, c[0], c[1]), 0u);
    for (const void* slot : out) EXPECT_EQ(slot, sentinel);
  }
  EXPECT_EQ(st::detail::this_thread_frames::collect(nullptr, 100, 0), 0u);
}

TEST(Noop, EveryTextIsEmptyAndNothingIsRead) {
  int objects[3] = {};
  const st::frame frames[5] = {st::frame(&objects[0]), st::frame(nullptr), st::frame(&objects[1]),
                               st::frame(reinterpret_cast<const void*>(~std::uintptr_t{0})),
                               st::frame(&objects[2])};
  EXPECT_EQ(st::detail::to_string(frames, 5), "");
  // Pointers and counts it is given are never followed.
  EXPECT_EQ(st::detail::to_string(nullptr, 5), "");
  // Address 16 is not null, so a null check alone would not get through this call; the frames must
  // go unread.
  EXPECT_EQ(st::detail::to_string(reinterpret_cast<const st::frame*>(16), ~std::size_t{0}), "");
  for (const st::frame& f : frames) {
    EXPECT_EQ(st::to_string(f), "");
    EXPECT_EQ(f.name(), "");
    EXPECT_EQ(f.source_file(), "");
    EXPECT_EQ(f.source_line(), 0u);
  }
  // The casts pick the overload, since a bare nullptr would fit both pointer types.
  EXPECT_EQ(st::detail::dump(static_cast<void*>(nullptr), nullptr, 3), 0u);
  EXPECT_EQ(st::detail::dump(static_cast<const char*>(nullptr), nullptr, 3), 0u);
  EXPECT_EQ(st::detail::dump("kelto-noop-dump-must-not-exist.txt", nullptr, 3), 0u);
  // Mode "r" never creates a file, so null shows that dump made none; a leftover file of this name
  // would fail here too.
  EXPECT_EQ(std::fopen("kelto-noop-dump-must-not-exist.txt", "r"), nullptr);
}

}  // namespace
