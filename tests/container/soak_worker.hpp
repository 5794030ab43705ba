// The mixed workload of the heap soaks: each thread keeps a table of live blocks, allocates into
// empty slots (malloc or memalign, mostly small sizes, now and then tree-sized and directly mapped
// ones), checks the contents of a block before freeing it, and frees everything at the end. A
// heap with in-place and bulk commands also has blocks grown and shrunk where they lie (or moved
// when they cannot be) and chains of blocks allocated and released in bulk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kelto/container/vemalloc.hpp"
#include "soak.hpp"

namespace kelto::test {

struct soak_result {
  std::uint64_t operations = 0;
  std::uint64_t bad_blocks = 0;   // misaligned, null or changed contents
  std::uint64_t resized = 0;      // blocks given a new size (in place or moved)
  std::uint64_t bulk_blocks = 0;  // blocks allocated and released in bulk
  double seconds = 0;
};

// Optional operations of a heap under soak; each may be left empty.
struct soak_extras {
  // Gives block p (n bytes of contents) at least `want` bytes, or cuts it down to about `want`
  // bytes, keeping the contents that fit; returns the block, which may have moved, or null
  // with p untouched.
  std::function<void*(void* p, std::size_t n, std::size_t want)> resize;
  // Allocates `count` blocks of `n` bytes in one call into out[], or fails with nothing allocated.
  std::function<bool(std::size_t count, std::size_t n, void** out)> bulk_allocate;
  // Releases blocks from bulk_allocate (or any live blocks) in one call.
  std::function<void(void** blocks, std::size_t count)> bulk_release;
};

// Resize through an allocation command (bits, object size, limit, preferred, received, reuse):
// a shrink where the block lies, else growth in place forwards or backwards (the caller moves the
// contents after a backward growth), else a new block that the contents are copied to.
template <class Command, class Free>
void* resize_by_command(Command command, Free release, void* p, std::size_t n, std::size_t want) {
  namespace kc = kelto::container;
  std::size_t received = 0;
  if (want < n) {
    return command(kc::CMD_SHRINK, 1, want + want / 2, want, &received, p).block;
  }
  const auto r = command(kc::CMD_GROW_FORWARD | kc::CMD_GROW_BACKWARD | kc::CMD_NEW_BLOCK, 1, want,
                         want, &received, p);
  if (r.block && r.in_place) {
    if (r.block != p) std::memmove(r.block, p, n);
  } else if (r.block) {
    std::memcpy(r.block, p, n);
    release(p);
  }
  return r.block;
}

// Bulk allocation into out[] through a chain: nodes of n bytes for an even count, arrays of n
// one-byte elements for an odd one. Nodes: int(count, size, per_block, chain*); Arrays:
// int(count, lengths, element size, per_block, chain*).
template <class Nodes, class Arrays>
bool bulk_allocate_by_chain(Nodes nodes, Arrays arrays, std::size_t count, std::size_t n,
                            void** out) {
  kelto_cont_memchain_impl chain{0, nullptr, &chain.root};
  std::vector<std::size_t> lengths(count, n);
  const int ok =
      (count & 1) ? arrays(count, lengths.data(), 1, 0, &chain) : nodes(count, n, 0, &chain);
  if (!ok) return false;
  void* q = chain.root;
  for (std::size_t i = 0; i < count; ++i, q = *static_cast<void**>(q)) out[i] = q;
  return true;
}

// Links the blocks through their first words and releases them as one chain.
template <class Dealloc>
void bulk_release_by_chain(Dealloc dealloc, void** blocks, std::size_t count) {
  for (std::size_t i = 0; i + 1 < count; ++i) *static_cast<void**>(blocks[i]) = blocks[i + 1];
  *static_cast<void**>(blocks[count - 1]) = nullptr;
  kelto_cont_memchain_impl chain{count, blocks[0], static_cast<void**>(blocks[count - 1])};
  dealloc(&chain);
}

// Alloc: void*(size, alignment) with alignment 0 meaning the plain request, whose blocks are
// aligned to base_alignment; Free: void(void*).
template <class Alloc, class Free>
soak_result run_heap_soak(int threads, std::uint64_t operations_per_thread,
                          std::chrono::seconds limit, std::size_t base_alignment, Alloc alloc,
                          Free release, const soak_extras& extras = {}) {
  soak_deadline deadline(limit);
  std::atomic<std::uint64_t> operations{0}, bad{0}, resized{0}, bulk_blocks{0};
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
      std::uint64_t done = 0, wrong = 0, resizes = 0, bulk = 0;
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
          if (extras.resize && ((x >> 20) & 3) == 0) {
            const std::size_t want = (x >> 24) % (2 * s.n + 64);
            if (auto* q = static_cast<unsigned char*>(extras.resize(s.p, s.n, want))) {
              if (reinterpret_cast<std::uintptr_t>(q) % base_alignment != 0) ++wrong;
              // The bytes that fit came along; then the block's new middle and end are marked.
              const std::size_t kept = want < s.n ? want : s.n;
              for (std::size_t i : {std::size_t{0}, s.n / 2, s.n - 1})
                if (i < kept && q[i] != s.fill) ++wrong;
              s.p = q;
              s.n = want;
              ++resizes;
              if (s.n != 0) s.p[0] = s.p[s.n / 2] = s.p[s.n - 1] = s.fill;
            }
            continue;
          }
          release(s.p);
          s.p = nullptr;
          continue;
        }
        if (extras.bulk_allocate && ((x >> 48) & 63) == 0) {
          // A chain of blocks, written, checked and released together.
          void* chain[17];
          const std::size_t count = 2 + (x >> 8) % 16, n = 8 + (x >> 16) % 200;
          if (!extras.bulk_allocate(count, n, chain)) {
            ++wrong;
            continue;
          }
          const auto mark = static_cast<unsigned char>(x >> 40);
          for (std::size_t i = 0; i < count; ++i) std::memset(chain[i], mark + i, n);
          for (std::size_t i = 0; i < count; ++i) {
            const auto* b = static_cast<const unsigned char*>(chain[i]);
            if (b[0] != static_cast<unsigned char>(mark + i) ||
                b[n - 1] != static_cast<unsigned char>(mark + i))
              ++wrong;
          }
          extras.bulk_release(chain, count);
          bulk += count;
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
      resized += resizes;
      bulk_blocks += bulk;
    });
  }
  for (auto& w : workers) w.join();
  soak_result r;
  r.operations = operations;
  r.bad_blocks = bad;
  r.resized = resized;
  r.bulk_blocks = bulk_blocks;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace kelto::test
