/*
 * Backs a standard pmr vector with the collection's pool through an adaptor.
 */
#include <memory_resource>
#include <vector>

#include "kelto/container/pmr/std_adaptors.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"

int main() {
  // Declared first, so it is destroyed last, after the vector has returned its memory.
  kelto::container::pmr::unsynchronized_pool_resource pool;
  kelto::container::pmr::to_std_resource_adaptor for_std(&pool);
  std::pmr::vector<long double> values(&for_std);  // 16-aligned blocks, served from the pools
  values.assign(100, 1.5L);
  return values.back() == 1.5L ? 0 : 1;
}
