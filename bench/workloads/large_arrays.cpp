// Large zeroed arrays made and dropped one after another: the pattern of a program that builds a
// big buffer per input (an image, a matrix, a file read whole) and lets it go before the next.
// Each array is std::make_unique<char[]>(n), value-initialised and so zero-filled, of 5 to 25 MiB
// (sizes from a fixed seed); one byte per page is checked for zero, written and summed, so that
// neither the allocation nor the zeroing can be dropped. Prints one checksum line, the same under
// every allocator.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "workload.hpp"

namespace {

constexpr char usage[] =
    "usage: workload_large_arrays [count]\n"
    "  count  arrays made and dropped one after another (default 2000; the full run zeroes about\n"
    "         30 GB, so CI and quick runs pass fewer, e.g. 100)\n";

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t page = 4096;

}  // namespace

int main(int argc, char** argv) {
  const unsigned long count = workload::count_arg(argc, argv, 1, 2000, 1, usage);
  workload::Rng rng(20240601);
  std::uint64_t total = 0, sum = 0, nonzero = 0;
  for (unsigned long i = 0; i < count; ++i) {
    const std::size_t n = 5 * mib + rng.below(20 * mib + 1);
    auto array = std::make_unique<char[]>(n);
    workload::escape(array.get());
    for (std::size_t at = 0; at < n; at += page) {
      nonzero += array[at] != 0;
      array[at] = static_cast<char>((at / page + i) & 0x7f);
    }
    nonzero += array[n - 1] != 0;
    workload::escape(array.get());
    for (std::size_t at = 0; at < n; at += page) sum += static_cast<unsigned char>(array[at]);
    total += n;
  }
  std::printf("large_arrays: %lu arrays, %llu bytes, page sum %llu, nonzero bytes %llu\n", count,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(sum),
              static_cast<unsigned long long>(nonzero));
  return nonzero == 0 ? 0 : 1;
}
