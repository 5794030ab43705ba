// The test twin's one export of its own: the function that stops threads at the fork points.
#include "malloc/fork_points.hpp"

extern "C" void kelto_malloc_set_fork_point_hook(kelto::malloc_impl::fork_point_function hook) {
  __atomic_store_n(&kelto::malloc_impl::fork_point_hook, hook, __ATOMIC_RELEASE);
}
