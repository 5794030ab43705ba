// fork() while another thread is half way through one of the allocator's steps, made to happen
// every time: the test twin of kelto_malloc stops a thread at a named point, and the main thread
// forks meanwhile. The child must be able to allocate (a lock held at the fork would hang it) and
// must never be given a block that is already live (a step seen half done must only leak).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

extern "C" void kelto_malloc_set_fork_point_hook(void (*hook)(const char* point));

namespace {

// The point to stop at, the thread armed to stop there (one stop per arming), and the handshake.
const char* target = nullptr;
thread_local bool armed = false;
std::atomic<bool> arrived{false};
std::atomic<bool> released{false};

// Runs inside the allocator: allocates nothing. A point inside a lock is left after a while, so
// that the fork, which waits for that lock, can go on.
void stop_here(const char* point) {
  if (!armed || std::strcmp(point, target) != 0) return;
  armed = false;
  arrived = true;
  for (int i = 0; i < 200 && !released; ++i) usleep(1000);
}

// Blocks live when the child was made, which no allocation of the child may return.
constexpr std::size_t max_live = 512;
void* live[max_live];
std::size_t live_count = 0;

void hold(void* p) {
  if (live_count < max_live) live[live_count++] = p;
}

// In the child: `count` blocks of `size`, all distinct and none of them live before; then freed.
int child_allocates(std::size_t size, int count) {
  std::vector<void*> got;
  got.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    void* p = std::malloc(size);
    if (!p) return 1;
    got.push_back(p);
  }
  std::vector<void*> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return 2;
  for (std::size_t i = 0; i < live_count; ++i) {
    if (std::binary_search(sorted.begin(), sorted.end(), live[i])) return 3;
  }
  for (void* p : got) std::free(p);
  return 0;
}

struct fork_case {
  const char* point;
  std::size_t size;
  // Runs in a thread of its own: gets ready, arms itself and takes the step that stops.
  std::function<void()> worker;
};

// Allocates a first block of the class, then, armed, blocks until the span's next carve.
void carve_step(std::size_t size) {
  hold(std::malloc(size));
  armed = true;
  for (int i = 0; i < 64 && armed; ++i) hold(std::malloc(size));
  armed = false;
}

// Blocks of the class that another thread frees, then, armed, enough allocations to take the
// span's remote list over.
void take_remote_step(std::size_t size) {
  std::vector<void*> mine;
  for (int i = 0; i < 40; ++i) mine.push_back(std::malloc(size));
  std::thread([&] {
    for (std::size_t i = 0; i < mine.size(); i += 2) std::free(mine[i]);
  }).join();
  for (std::size_t i = 1; i < mine.size(); i += 2) hold(mine[i]);
  armed = true;
  for (int i = 0; i < 200 && armed; ++i) hold(std::malloc(size));
  armed = false;
}

// A thread ends with blocks of the class still out; this one, armed, adopts its span.
void adopt_step(std::size_t size) {
  std::thread([size] {
    for (int i = 0; i < 8; ++i) hold(std::malloc(size));
  }).join();
  armed = true;
  for (int i = 0; i < 64 && armed; ++i) hold(std::malloc(size));
  armed = false;
}

void heap_lock_step(std::size_t size) {
  armed = true;
  hold(std::malloc(size));
  armed = false;
}

}  // namespace

TEST(ForkPoints, AChildForkedAtEveryPointAllocatesAndNeverGetsALiveBlock) {
  const fork_case cases[] = {
      {"carve", 1024, [] { carve_step(1024); }},
      {"take_remote", 192, [] { take_remote_step(192); }},
      {"adopt", 2560, [] { adopt_step(2560); }},
      {"heap_lock", 10000, [] { heap_lock_step(10000); }},
      // A class of spans that no thread owns: its lock, taken for a batch of blocks.
      {"shared_class_lock", 6000, [] { heap_lock_step(6000); }},
  };
  kelto_malloc_set_fork_point_hook(stop_here);
  for (const fork_case& c : cases) {
    SCOPED_TRACE(c.point);
    target = c.point;
    arrived = false;
    released = false;
    live_count = 0;
    std::thread worker(c.worker);
    for (int i = 0; i < 5000 && !arrived; ++i) usleep(1000);
    ASSERT_TRUE(arrived) << "the worker never reached the point";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);  // a lock left taken hangs the child: SIGALRM ends it
      _exit(child_allocates(c.size, 2000));
    }
    released = true;
    worker.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: no memory, 2: a block given twice, 3: a live block given";
    for (std::size_t i = 0; i < live_count; ++i) std::free(live[i]);
  }
  kelto_malloc_set_fork_point_hook(nullptr);
}
