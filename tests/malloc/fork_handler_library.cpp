// A library whose fork() handlers take a lock that its own calls hold while they allocate. It is
// initialised before a preloaded allocator, so its handlers are registered first.
#include <pthread.h>

#include <cstdlib>

namespace {

pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;

void take() { pthread_mutex_lock(&library_lock); }
void give() { pthread_mutex_unlock(&library_lock); }

[[gnu::constructor]] void start() { pthread_atfork(take, give, give); }

}  // namespace

// Allocates and frees a small and a heap block with the library's lock held, `rounds` times.
extern "C" [[gnu::visibility("default")]] void allocate_under_the_library_lock(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    take();
    void* volatile heap_block = std::malloc(20000);
    void* volatile small_block = std::malloc(48);
    std::free(small_block);
    std::free(heap_block);
    give();
  }
}
