// A fresh heap over the fake platform for every test: the first allocation always meets an empty
// heap, system memory comes from the fake's arena, and its calls can be scripted.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "fake_platform/fake_memory.hpp"
#include "fake_platform/fake_thread.hpp"
#include "heap/heap.hpp"
#include "heap/heap_inspector.hpp"

namespace kelto::container::test {

using detail::chunk;

class HeapTest : public ::testing::Test {
 protected:
  HeapTest() {
    fake::memory().reset();
    fake::thread().reset();
  }
  ~HeapTest() override {
    fake::memory().reset();
    fake::thread().reset();
  }

  static chunk* chunk_at(void* block) { return chunk::of(block); }
  static std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
  // The block that follows a block's chunk.
  static chunk* next_chunk(void* block) { return chunk::of(block)->plus(chunk::of(block)->size()); }

  // Every invariant of the heap holds; direct_bytes = chunk sizes of live direct mappings.
  void expect_consistent(std::uint64_t direct_bytes = 0) {
    const detail::check_result r = heap.check(direct_bytes);
    EXPECT_TRUE(r) << r.problem << " at " << r.where;
  }

  // The heap's state as it is now.
  detail::heap_snapshot look() const { return detail::heap_inspector::snapshot(heap); }

  detail::heap heap;
};

// Predicate for death tests: the process ended through abort().
inline bool aborted(int status) {
#if defined(_WIN32)
  return ::testing::ExitedWithCode(3)(status);
#else
  return ::testing::KilledBySignal(SIGABRT)(status);
#endif
}

}  // namespace kelto::container::test
