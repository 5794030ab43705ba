// fork() and the process heap: a thread that holds the heap lock when another thread forks does
// not exist in the child, and the lock would stay taken there for good. The forking thread takes
// the heap lock, and it is free again on either side of the fork. The memory services keep no
// state of their own: the heap's record of its mappings is under its lock.
#include "container/process_heap.hpp"
#include "platform/thread.hpp"

namespace kelto::container::detail {
namespace {

void before_fork() {
  // Initialised first: a heap that another thread is setting up has its locking flag half set.
  process_heap.ensure_initialized();
  process_heap.lock();
}

void after_fork() { process_heap.unlock(); }

[[gnu::constructor]] void hold_process_heap_across_fork() {
  platform::on_fork(before_fork, after_fork, after_fork);
}

}  // namespace
}  // namespace kelto::container::detail
