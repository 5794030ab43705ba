// Configuration of the pool resources.
#pragma once

#include <cstddef>

namespace kelto::container::pmr {

/// Configuration of synchronized_pool_resource and unsynchronized_pool_resource.
struct pool_options {
  /// The most blocks one chunk obtained from upstream may hold; 0 means 32, larger values are
  /// capped at 32.
  std::size_t max_blocks_per_chunk = 0;
  /// The largest request (bytes) served from a pool; larger requests go to upstream directly. 0
  /// means 4096; the value is brought into 16..4096 and raised to a power of two.
  std::size_t largest_required_pool_block = 0;
};

}  // namespace kelto::container::pmr
