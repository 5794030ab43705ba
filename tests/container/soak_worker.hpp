// The mixed workload of the heap soaks: each thread keeps a table of live blocks, allocates into
// empty slots (malloc or memalign, mostly small sizes, now and then tree-sized and directly mapped
// ones), checks the contents of a block before freeing it, and frees everything at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "soak.hpp"

namespace kelto::test {

struct soak_result {
  std::uint64_t operations = 0;
  std::uint64_t bad_blocks = 0;  // misaligned, null or changed contents
  double seconds = 0;
};

// Alloc: void*(size, alignment) with alignment 0 meaning the plain request, whose blocks are
// aligned to base_alignment; Free: void(void*).
template <class Alloc, class Free>
soak_result run_heap_soak(int threads, std::uint64_t operations_per_thread,
                          std::chrono::seconds limit, std::size_t base_alignment, Alloc alloc,
                          Free release) {
  soak_deadline deadline(limit);
  std::atomic<std::uint64_t> operations{0}, bad{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      struct slot {
        unsigned char* p = nullptr;
        std::size_t n = 0;
        unsigned char fill = 0;
      };
      std::vector<slot> slots(96);
      std::uint64_t x = 0x9E3779B97F4A7C15u * static_cast<std::uint64_t>(t + 1);
      std::uint64_t done = 0, wrong = 0;
      const auto intact = [](const slot& s) {
        if (s.n == 0) return true;
        return s.p[0] == s.fill && s.p[s.n / 2] == s.fill && s.p[s.n - 1] == s.fill;
      };
      for (; done < operations_per_thread; ++done) {
        if ((done & 255) == 0 && deadline.passed()) break;
        x = x * 6364136223846793005u + 1442695040888963407u;
        slot& s = slots[(x >> 33) % slots.size()];
        if (s.p != nullptr) {
          if (!intact(s)) ++wrong;
          release(s.p);
          s.p = nullptr;
          continue;
        }
        const unsigned kind = static_cast<unsigned>(x >> 56);
        std::size_t n;
        if (kind < 200) {
          n = (x >> 8) % 512;
        } else if (kind < 250) {
          n = (x >> 8) % 20000;
        } else if (kind < 254) {
          n = (x >> 8) % 300000;
        } else {
          n = 300000 + (x >> 8) % 500000;
        }
        std::size_t alignment = 0;
        if ((x & 15) == 0) alignment = std::size_t{16} << ((x >> 4) % 9);
        auto* p = static_cast<unsigned char*>(alloc(n, alignment));
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
        if (p == nullptr || at % base_alignment != 0 || (alignment != 0 && at % alignment != 0)) {
          ++wrong;
          if (p != nullptr) release(p);
          continue;
        }
        s.p = p;
        s.n = n;
        s.fill = static_cast<unsigned char>(x >> 40);
        if (n != 0) {
          s.p[0] = s.p[n / 2] = s.p[n - 1] = s.fill;
        }
      }
      for (slot& s : slots) {
        if (s.p == nullptr) continue;
        if (!intact(s)) ++wrong;
        release(s.p);
      }
      operations += done;
      bad += wrong;
    });
  }
  for (auto& w : workers) w.join();
  soak_result r;
  r.operations = operations;
  r.bad_blocks = bad;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace kelto::test
