// Memory resources: standard containers on a pool and on an arena.
#include <cstdio>
#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/polymorphic_allocator.hpp"
#include "kelto/container/pmr/std_adaptors.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"

namespace kp = kelto::container::pmr;

int main() {
  // A pool of fixed-size blocks for one thread; containers use it through polymorphic_allocator.
  kp::unsynchronized_pool_resource pool;
  std::vector<int, kp::polymorphic_allocator<int>> numbers(&pool);
  for (int i = 0; i < 1000; ++i) numbers.push_back(i * i);

  // std::pmr containers use a kelto resource through the adaptor, at any fundamental alignment.
  kp::to_std_resource_adaptor pool_for_std(&pool);
  std::pmr::vector<long double> halves(&pool_for_std);
  std::pmr::map<int, std::pmr::string> names(&pool_for_std);
  for (int i = 0; i < 100; ++i) {
    halves.push_back(i / 2.0L);
    names.emplace(i, "a name long enough to need memory of its own");
  }

  // An arena: starts in a buffer on the stack, continues in the pool, frees everything at once.
  char buffer[4096];
  kp::monotonic_buffer_resource arena(buffer, sizeof buffer, &pool);
  kp::to_std_resource_adaptor arena_for_std(&arena);
  std::pmr::vector<long double> scratch(&arena_for_std);
  for (int i = 0; i < 1000; ++i) scratch.push_back(i);

  std::printf("%zu ints and %zu long doubles in the pool, %zu strings, %zu more in the arena\n",
              numbers.size(), halves.size(), names.size(), scratch.size());
  return numbers[999] == 998001 && halves[99] == 49.5L && scratch[999] == 999.0L ? 0 : 1;
}
