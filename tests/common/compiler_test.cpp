// The portable names of src/common/compiler.hpp give the same results under every compiler that
// builds the collection (g++ and clang here).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "common/compiler.hpp"

namespace {

namespace compiler = kelto::compiler;

TEST(Compiler, BitScansCountFromTheRightEnd) {
  struct row {
    std::uint64_t value;
    int leading;
    int trailing;
  };
  // Both counts start at their own end of the word: 0x00F0000000000100 has an empty top byte, so 8
  // leading zeros, and its lowest set bit is bit 8, so 8 trailing. Zero, which has no set bit, is
  // not among the rows.
  const row rows64[] = {
      {1, 63, 0},
      {0x8000000000000000ull, 0, 63},
      {0x00000000F0000000ull, 32, 28},
      {0x0000000100000000ull, 31, 32},
      {0x00F0000000000100ull, 8, 8},
  };
  for (const row& r : rows64) {
    EXPECT_EQ(compiler::count_leading_zeros(r.value), r.leading) << std::hex << r.value;
    EXPECT_EQ(compiler::count_trailing_zeros(r.value), r.trailing) << std::hex << r.value;
  }
  const row rows32[] = {
      {1, 31, 0},
      {0x80000000u, 0, 31},
      {0x00F00100u, 8, 8},
  };
  for (const row& r : rows32) {
    // The narrower type changes the expected count: 0x00F00100 has 8 leading zeros in 32 bits but
    // would have 40 in 64.
    const auto value = static_cast<std::uint32_t>(r.value);
    EXPECT_EQ(compiler::count_leading_zeros(value), r.leading) << std::hex << value;
    EXPECT_EQ(compiler::count_trailing_zeros(value), r.trailing) << std::hex << value;
  }
}

TEST(Compiler, CheckedArithmeticTellsOverflowAndWraps) {
  std::uint64_t u = 0;
  // The product is 2^64 - 2^32, which still fits; the next call's 2^64 is just too large and wraps
  // to 0.
  EXPECT_FALSE(compiler::multiply_overflows<std::uint64_t>(1ull << 32, (1ull << 32) - 1, &u));
  EXPECT_EQ(u, (1ull << 32) * ((1ull << 32) - 1));
  EXPECT_TRUE(compiler::multiply_overflows<std::uint64_t>(1ull << 32, 1ull << 32, &u));
  EXPECT_EQ(u, 0u);
  EXPECT_TRUE(compiler::add_overflows<std::uint64_t>(~0ull, 2, &u));
  EXPECT_EQ(u, 1u);
  std::int32_t s = 0;
  EXPECT_TRUE(compiler::add_overflows<std::int32_t>(INT32_MAX, 1, &s));
  EXPECT_EQ(s, INT32_MIN);
  // 46340 squared is 2147395600, just below 2^31, so neither the call nor the expected product in
  // int overflows.
  EXPECT_FALSE(compiler::multiply_overflows<std::int32_t>(-46340, 46340, &s));
  EXPECT_EQ(s, -46340 * 46340);
}

// Each expectation is the value the previous call left behind, so the order matters: 5, 9, 12, 10
// (0x0A), then 0x3A after the OR. The AND leaves 0x0A, which the store replaces with 0.
TEST(Compiler, AtomicOperationsOnPlainWordsReturnTheOldValue) {
  std::uint64_t word = 5;
  EXPECT_EQ(compiler::atomic_exchange(&word, 9, std::memory_order_acquire), 5u);
  EXPECT_EQ(compiler::atomic_fetch_add(&word, 3, std::memory_order_acq_rel), 9u);
  EXPECT_EQ(compiler::atomic_fetch_sub(&word, 2, std::memory_order_acq_rel), 12u);
  EXPECT_EQ(compiler::atomic_fetch_or(&word, 0x30, std::memory_order_relaxed), 10u);
  EXPECT_EQ(compiler::atomic_fetch_and(&word, 0x0F, std::memory_order_relaxed), 0x3Au);
  compiler::atomic_store(&word, 0, std::memory_order_release);
  EXPECT_EQ(compiler::atomic_load(&word, std::memory_order_seq_cst), 0u);
  const void* pointer = nullptr;
  EXPECT_EQ(compiler::atomic_exchange(&pointer, &word, std::memory_order_seq_cst), nullptr);
  EXPECT_EQ(compiler::atomic_load(&pointer, std::memory_order_acquire), &word);
}

TEST(Compiler, BranchWeightsKeepTheCondition) {
  int calls = 0;
  auto counted = [&calls](bool value) {
    ++calls;
    return value;
  };
  EXPECT_TRUE(KELTO_LIKELY(counted(true)));
  EXPECT_FALSE(KELTO_UNLIKELY(counted(false)));
  EXPECT_TRUE(KELTO_UNLIKELY(7));
  // Two calls for two wrapped calls of the lambda: the macros evaluate their operand exactly once,
  // so side effects are not repeated.
  EXPECT_EQ(calls, 2);
}

}  // namespace
