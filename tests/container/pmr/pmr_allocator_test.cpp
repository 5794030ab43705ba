// Standard containers on the library's resources, through polymorphic_allocator and through the
// std::pmr adaptors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/polymorphic_allocator.hpp"
#include "kelto/container/pmr/std_adaptors.hpp"
#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "recording_resource.hpp"

namespace pmr = kelto::container::pmr;
using kelto::test::recording_resource;

namespace {

template <class T>
using alloc = pmr::polymorphic_allocator<T>;
using string = std::basic_string<char, std::char_traits<char>, alloc<char>>;
template <class T>
using vector = std::vector<T, alloc<T>>;
template <class K, class V>
using map = std::map<K, V, std::less<K>, alloc<std::pair<const K, V>>>;
template <class T>
using list = std::list<T, alloc<T>>;

// Fills containers of every kind on `r` and checks their contents.
void exercise(pmr::memory_resource* r) {
  vector<int> v(r);
  for (int i = 0; i < 10000; ++i) v.push_back(i);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)], i);

  list<double> l(r);
  for (int i = 0; i < 1000; ++i) l.push_front(i * 0.5);
  double expect = 999 * 0.5;
  for (double d : l) {
    ASSERT_EQ(d, expect);
    expect -= 0.5;
  }

  map<int, string> m(r);
  for (int i = 0; i < 500; ++i) m.emplace(i, string(40, static_cast<char>('a' + i % 26), r));
  m[1000] = "a string long enough to leave the small buffer";
  for (int i = 0; i < 500; i += 2) m.erase(i);
  ASSERT_EQ(m.size(), 251u);
  for (const auto& [k, s] : m) {
    if (k == 1000) continue;
    ASSERT_EQ(s, string(40, static_cast<char>('a' + k % 26)));
  }

  // Elements that take the allocator get the container's resource.
  vector<string> words(r);
  words.emplace_back("first, and long enough to need its own storage");
  words.emplace_back(60, 'x');
  words.resize(5);
  for (const string& w : words) EXPECT_EQ(w.get_allocator().resource(), r);
  EXPECT_EQ(m[1000].get_allocator().resource(), r);
  // Pairs copied or moved in, from lvalues of every constness.
  std::pair<const int, string> kv(2000, string(50, 'k'));
  m.insert(kv);
  std::pair<const int, string> kv4(2004, string(50, 'e'));
  m.emplace(kv4);  // a non-const lvalue
  const std::pair<const int, string> ckv(2001, string(50, 'c'));
  m.insert(ckv);
  m.insert(std::pair<int, string>(2002, string(50, 'm')));
  m.emplace(std::piecewise_construct, std::forward_as_tuple(2003), std::forward_as_tuple(50, 'p'));
  for (int k = 2000; k <= 2004; ++k) EXPECT_EQ(m[k].get_allocator().resource(), r) << k;
  EXPECT_EQ(m[2000], string(50, 'k'));
  map<string, vector<int>> nested(r);
  nested["key that is rather long for a small string"].push_back(7);
  EXPECT_EQ(nested.begin()->first.get_allocator().resource(), r);
  EXPECT_EQ(nested.begin()->second.get_allocator().resource(), r);
}

TEST(PmrPolymorphicAllocator, ContainersOnEveryResource) {
  recording_resource up;
  {
    pmr::unsynchronized_pool_resource u(&up);
    exercise(&u);
    pmr::synchronized_pool_resource s(&up);
    exercise(&s);
    pmr::monotonic_buffer_resource m(&up);
    exercise(&m);
    exercise(pmr::new_delete_resource());
    exercise(&up);
  }
  EXPECT_EQ(up.live_blocks(), 0u);
  EXPECT_EQ(up.mismatched_releases(), 0);
}

TEST(PmrPolymorphicAllocator, BasicsAndComparison) {
  pmr::unsynchronized_pool_resource a, b;
  alloc<int> x(&a), y(&a), z(&b);
  alloc<double> converted(x);
  EXPECT_EQ(converted.resource(), &a);
  EXPECT_TRUE(x == y);
  EXPECT_TRUE(x == converted);
  EXPECT_TRUE(x != z);
  EXPECT_EQ(alloc<int>().resource(), pmr::get_default_resource());
  EXPECT_EQ(x.select_on_container_copy_construction().resource(), pmr::get_default_resource());

  struct alignas(32) wide {
    char c[32];
  };
  alloc<wide> w(&a);
  wide* p = w.allocate(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u);
  w.deallocate(p, 3);
  EXPECT_THROW((void)w.allocate(SIZE_MAX / 16), std::bad_array_new_length);

  // A copied container gets the default resource; the original keeps its own.
  vector<int> v({1, 2, 3}, &a);
  vector<int> copy(v);
  EXPECT_EQ(copy.get_allocator().resource(), pmr::get_default_resource());
  EXPECT_EQ(v.get_allocator().resource(), &a);
}

#if defined(KELTO_CONTAINER_HAS_STD_PMR)

TEST(PmrStdAdaptors, StdContainersOnKeltoResources) {
  recording_resource up;
  {
    pmr::unsynchronized_pool_resource pool(&up);
    pmr::to_std_resource_adaptor as_std(&pool);
    std::pmr::vector<std::pmr::string> v(&as_std);
    for (int i = 0; i < 1000; ++i) v.emplace_back(50, static_cast<char>('a' + i % 26));
    std::pmr::map<int, std::pmr::list<int>> m(&as_std);
    for (int i = 0; i < 300; ++i) m[i % 17].push_back(i);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)][49], 'a' + i % 26);
    std::size_t total = 0;
    for (const auto& [k, l] : m) total += l.size();
    EXPECT_EQ(total, 300u);
    EXPECT_GT(up.requests().size(), 5u);  // the memory really came from the kelto pool

    pmr::to_std_resource_adaptor same(&pool);
    pmr::unsynchronized_pool_resource other;
    pmr::to_std_resource_adaptor different(&other);
    EXPECT_TRUE(as_std.is_equal(same));
    EXPECT_FALSE(as_std.is_equal(different));
    EXPECT_FALSE(as_std.is_equal(*std::pmr::new_delete_resource()));

    pmr::monotonic_buffer_resource arena(&up);
    pmr::to_std_resource_adaptor arena_std(&arena);
    std::pmr::vector<int> iv(&arena_std);
    for (int i = 0; i < 10000; ++i) iv.push_back(i);
    EXPECT_EQ(iv[9999], 9999);
  }
  EXPECT_EQ(up.live_blocks(), 0u);
  EXPECT_EQ(up.mismatched_releases(), 0);
}

// Requests at the standard containers' default alignment (16) are served by the resource's own
// pools or arena: after one round has filled the pools, further rounds ask upstream for nothing.
struct resource_row {
  const char* name;
  std::function<std::unique_ptr<pmr::memory_resource>(pmr::memory_resource*)> make;
  bool reuses;  // gives memory back for reuse (the arena only grows)
};
const resource_row resource_rows[] = {
    {"unsynchronized pool",
     [](pmr::memory_resource* up) {
       return std::make_unique<pmr::unsynchronized_pool_resource>(up);
     },
     true},
    {"synchronized pool",
     [](pmr::memory_resource* up) { return std::make_unique<pmr::synchronized_pool_resource>(up); },
     true},
    {"monotonic arena",
     [](pmr::memory_resource* up) { return std::make_unique<pmr::monotonic_buffer_resource>(up); },
     false},
};

// Runs `round` six times on each resource over a recording upstream: after the first round the
// pools ask upstream for nothing more, the arena (when arena_limit is set) opens fewer than that
// many buffers, every upstream request is 8-aligned, and everything goes back.
void rounds_on_each_resource(const std::function<void(pmr::memory_resource*)>& round,
                             std::size_t arena_limit) {
  for (const resource_row& r : resource_rows) {
    SCOPED_TRACE(r.name);
    recording_resource up;
    {
      auto resource = r.make(&up);
      round(resource.get());
      const std::size_t after_first = up.requests().size();
      for (int i = 0; i < 5; ++i) round(resource.get());
      if (r.reuses) {
        EXPECT_EQ(up.requests().size(), after_first);
      } else if (arena_limit != 0) {
        EXPECT_LT(up.requests().size(), arena_limit);
      }
      for (std::size_t a : up.alignments()) EXPECT_EQ(a, pmr::memory_resource::default_alignment);
    }
    EXPECT_EQ(up.live_blocks(), 0u);
    EXPECT_EQ(up.mismatched_releases(), 0);
  }
}

TEST(PmrStdAdaptors, FundamentalAlignmentsAreServedFromThePoolsAndTheArena) {
  const std::size_t sizes[] = {1, 8, 16, 24, 48, 100, 1000, 4000};
  const std::size_t alignments[] = {alignof(std::max_align_t), 16, 12 + 4};
  // 18000 requests of up to 4000 bytes: a few dozen geometrically growing buffers at most.
  rounds_on_each_resource(
      [&](pmr::memory_resource* resource) {
        pmr::to_std_resource_adaptor as_std(resource);
        std::vector<std::pair<void*, std::size_t>> live;
        for (int i = 0; i < 3000; ++i) {
          const std::size_t bytes = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
          const std::size_t alignment =
              alignments[static_cast<std::size_t>(i) % std::size(alignments)];
          void* p = i % 2 == 0 ? as_std.allocate(bytes) : as_std.allocate(bytes, alignment);
          EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << bytes;
          std::memset(p, i & 0xff, bytes);
          live.emplace_back(p, bytes);
          if (live.size() == 40) {
            for (std::size_t k = 0; k < live.size(); ++k) {
              const auto [q, n] = live[k];
              // Nothing else wrote into the block since its own request filled it.
              EXPECT_EQ(static_cast<unsigned char*>(q)[n - 1],
                        static_cast<unsigned char>((static_cast<std::size_t>(i) - 39 + k) & 0xff));
              as_std.deallocate(q, n);
            }
            live.clear();
          }
        }
        for (auto& [q, n] : live) as_std.deallocate(q, n);
      },
      40);
}

// A pool over the new/delete resource has 16-aligned blocks: a 16-aligned request takes a block of
// its own size, not the next size up, and larger requests still come back 16-aligned.
TEST(PmrStdAdaptors, PoolsOverNewDeleteServeSixteenAlignedRequestsFromTheirOwnSize) {
  pmr::unsynchronized_pool_resource unsync(pmr::new_delete_resource());
  pmr::synchronized_pool_resource sync(pmr::new_delete_resource());
  const std::size_t sizes[] = {1, 16, 17, 64, 1000, 4096, 4097, 70000};
  auto check = [&](auto& pool) {
    pmr::to_std_resource_adaptor as_std(&pool);
    for (std::size_t bytes : sizes) {
      SCOPED_TRACE(bytes);
      const std::size_t own = pool.pool_index(bytes);
      const std::size_t next_size = own + 1;
      const std::size_t next_cached = pool.pool_cached_blocks(next_size);
      void* p = as_std.allocate(bytes, 16);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
      std::memset(p, 0x5a, bytes);
      as_std.deallocate(p, bytes, 16);
      if (own < pool.pool_count()) {
        // The block came from, and went back to, the pool of its own size.
        EXPECT_GE(pool.pool_cached_blocks(own), 1u);
        EXPECT_EQ(pool.pool_cached_blocks(next_size), next_cached);
      }
    }
  };
  check(unsync);
  check(sync);
}

// The library's own allocator of a 16-aligned type draws from the same 8-aligned paths: containers
// of such values run on an arena, and on the pools they ask upstream for nothing once warm.
TEST(PmrPolymorphicAllocator, SixteenAlignedTypesAreServedFromThePoolsAndTheArena) {
  struct alignas(16) wide {
    long double value;
  };
  rounds_on_each_resource(
      [](pmr::memory_resource* resource) {
        vector<wide> values(resource);
        map<int, wide> by_key(resource);
        // Up to 128 values: the vector's largest buffer stays within the pools' largest block.
        for (int i = 0; i < 120; ++i) {
          values.push_back(wide{static_cast<long double>(i)});
          by_key[i] = wide{static_cast<long double>(i) / 2};
        }
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % 16, 0u);
        for (const auto& [k, v] : by_key) {
          ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&v) % 16, 0u);
          ASSERT_EQ(v.value, static_cast<long double>(k) / 2);
        }
        EXPECT_EQ(values[119].value, 119.0L);
      },
      0);
}

TEST(PmrStdAdaptors, ContainersOfSixteenAlignedValuesRunOnAnArena) {
  struct alignas(16) wide {
    long double value;
  };
  recording_resource up;
  {
    pmr::monotonic_buffer_resource arena(&up);
    pmr::to_std_resource_adaptor as_std(&arena);
    std::pmr::vector<long double> numbers(&as_std);
    std::pmr::map<int, wide> by_key(&as_std);
    for (int i = 0; i < 2000; ++i) {
      numbers.push_back(i);
      by_key[i] = wide{static_cast<long double>(i) / 2};
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(numbers.data()) % alignof(long double), 0u);
    for (const auto& [k, v] : by_key) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&v) % 16, 0u);
      ASSERT_EQ(v.value, static_cast<long double>(k) / 2);
    }
    EXPECT_EQ(numbers[1999], 1999.0L);
  }
  EXPECT_EQ(up.live_blocks(), 0u);
}

TEST(PmrStdAdaptors, KeltoResourcesOnAStdUpstream) {
  std::pmr::monotonic_buffer_resource std_arena;
  pmr::from_std_resource_adaptor upstream(&std_arena);
  pmr::monotonic_buffer_resource arena(&upstream);
  EXPECT_EQ(arena.upstream_resource(), &upstream);
  exercise(&arena);
  pmr::synchronized_pool_resource pool(&upstream);
  exercise(&pool);

  pmr::from_std_resource_adaptor same(&std_arena);
  pmr::from_std_resource_adaptor other(std::pmr::new_delete_resource());
  EXPECT_TRUE(upstream.is_equal(same));
  EXPECT_FALSE(upstream.is_equal(other));
  EXPECT_FALSE(upstream.is_equal(*pmr::new_delete_resource()));

  // Failures of the std upstream come through as they are.
  pmr::from_std_resource_adaptor refusing(std::pmr::null_memory_resource());
  pmr::unsynchronized_pool_resource starved(&refusing);
  EXPECT_THROW((void)starved.allocate(8, 8), std::bad_alloc);
}

#endif

}  // namespace
