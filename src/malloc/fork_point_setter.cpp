// The test twin's one export of its own: the function that stops threads at the fork points.
#include "common/compiler.hpp"
#include "malloc/fork_points.hpp"

extern "C" void kelto_malloc_set_fork_point_hook(kelto::malloc_impl::fork_point_function hook) {
  kelto::compiler::atomic_store(&kelto::malloc_impl::fork_point_hook, hook,
                                std::memory_order_release);
}
