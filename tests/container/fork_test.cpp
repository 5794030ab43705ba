// fork() while other threads use the shipped process heap: every child can allocate. A thread
// that held the heap lock at the moment of the fork does not exist in the child; without the
// heap's fork handlers the lock stayed taken there and the child hung in its first allocation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "kelto/container/vemalloc.hpp"

namespace kc = kelto::container;

TEST(VemallocFork, ChildrenForkedWhileThreadsAllocateCanAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&stop, t] {
      void* held[16] = {};
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        void*& slot = held[i % 16];
        kc::vemalloc_free(slot);
        // Sizes that grow the heap now and then (its system calls run under the lock), and
        // direct mappings beside them.
        slot = kc::vemalloc_malloc(i % 64 == static_cast<unsigned>(t) ? 300000
                                                                      : 64 + (i * 97) % 20000);
      }
      for (void* p : held) kc::vemalloc_free(p);
    });
  }
  int hung = 0;
  int failed = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);  // a hang ends the child with SIGALRM
      for (int i = 0; i < 50; ++i) {
        void* p = kc::vemalloc_malloc(100 + i * 1000);
        if (!p) _exit(1);
        kc::vemalloc_free(p);
      }
      _exit(kc::vemalloc_malloc_check() == 1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}
