// What the allocator workloads share: a seeded generator (the same sequence under every
// allocator, so that the programs print the same checksum), positional count arguments, and a
// barrier that keeps the compiler from dropping or folding an allocation it can see through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace workload {

// xorshift64*, seeded through splitmix64 so that nearby seeds give unrelated streams.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    std::uint64_t z = seed + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    state_ = (z ^ (z >> 31)) | 1;
  }
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1du;
  }
  // A number in [0, n); the bias of the modulo is far below anything these programs measure.
  std::uint64_t below(std::uint64_t n) { return (next() >> 11) % n; }

 private:
  std::uint64_t state_;
};

// The compiler must assume the memory at p is read and written here.
inline void escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Positional argument `index` (1-based) as a count of at least `least`, or `fallback` when absent.
// Exits with the usage on --help or a malformed argument.
inline unsigned long count_arg(int argc, char** argv, int index, unsigned long fallback,
                               unsigned long least, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
  if (index >= argc) return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(argv[index], &end, 10);
  if (end == argv[index] || *end != '\0' || argv[index][0] == '-' || value < least) {
    std::fprintf(stderr, "bad argument '%s' (a whole number of at least %lu)\n%s", argv[index],
                 least, usage);
    std::exit(2);
  }
  return value;
}

// A block's size, stamped in its first and last bytes so that whichever thread frees it checks
// that nobody else wrote into it.
inline void stamp(void* block, std::size_t size) {
  std::memcpy(block, &size, sizeof size);
  static_cast<unsigned char*>(block)[size - 1] = static_cast<unsigned char>(size);
}

// A block of 16 B to 8 KiB, stamped; the program ends when the allocator has none.
inline void* random_stamped_block(Rng& rng) {
  const std::size_t size = 16 + rng.below(8192 - 16 + 1);
  void* p = std::malloc(size);
  if (!p) std::abort();
  stamp(p, size);
  return p;
}

// The stamped size, or 0 when the stamp does not hold.
inline std::size_t stamped_size(const void* block) {
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  if (size < sizeof size || size > (std::size_t{1} << 30)) return 0;
  const auto last = static_cast<const unsigned char*>(block)[size - 1];
  return last == static_cast<unsigned char>(size) ? size : 0;
}

}  // namespace workload
