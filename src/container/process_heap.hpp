// The process heap behind the exported vemalloc_* functions: one heap over the platform layer.
#pragma once

#include "heap/heap.hpp"

namespace kelto::container::detail {

extern heap process_heap;

}  // namespace kelto::container::detail
