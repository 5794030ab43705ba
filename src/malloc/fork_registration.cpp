// The C library's registration of fork() handlers, which pthread_atfork calls in every program
// and library built against it: the allocator registers its own handlers first, so that fork()
// runs their prepare step after every other (see register_fork_handlers).
#include <errno.h>

#include "malloc/front.hpp"

namespace mi = kelto::malloc_impl;

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* module) noexcept {
  mi::register_fork_handlers();
  mi::register_atfork_function next = mi::next_register_atfork();
  return next ? next(prepare, parent, child, module) : ENOSYS;
}
