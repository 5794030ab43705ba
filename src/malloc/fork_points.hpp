// Named points inside the allocator's steps where a test stops the thread that reaches them, to
// fork() from another thread while that thread is half way through (a span carved, a remote list
// taken over, a span adopted, the heap lock held). The hook is null in every program but the
// tests' and costs one load where a point lies; only the test twin of the library can set it.
#pragma once

#include "common/compiler.hpp"

namespace kelto::malloc_impl {

using fork_point_function = void (*)(const char* point);
extern fork_point_function fork_point_hook;

inline void fork_point(const char* point) noexcept {
  if (KELTO_UNLIKELY(compiler::atomic_load(&fork_point_hook, std::memory_order_relaxed) != nullptr))
    fork_point_hook(point);
}

}  // namespace kelto::malloc_impl
