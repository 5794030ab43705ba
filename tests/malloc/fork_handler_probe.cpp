// fork() from one thread while another allocates with a lock held that a fork handler of a
// library takes: every fork must finish. Run with kelto_malloc preloaded; an alarm ends a hang.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern "C" void allocate_under_the_library_lock(int rounds);

int main() {
  alarm(60);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load(std::memory_order_relaxed)) allocate_under_the_library_lock(100);
  });
  int failed = 0;
  for (int i = 0; i < 500; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      void* volatile block = std::malloc(20000);
      std::free(block);
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop.store(true);
  worker.join();
  std::printf("500 forks beside a thread that allocates under a fork handler's lock: %d failed\n",
              failed);
  return failed == 0 ? 0 : 1;
}
