// A short tour of the collection: each library built so far does one visible thing.
#include <cstdio>
#include <thread>
#include <vector>

#include "kelto/atomic/lockpool.hpp"

namespace {

void tour_lock_pool() {
  using kelto::atomics::detail::lockpool;
  long total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&total] {
      for (int i = 0; i < 10000; ++i) {
        lockpool::scoped_lock lock(&total);
        ++total;
      }
    });
  }
  for (auto& w : workers) w.join();
  lockpool::thread_fence();
  std::printf("atomic:    4 threads added 10000 each under the lock for &total: total = %ld\n",
              total);
}

}  // namespace

int main() {
  std::printf("kelto tour\n");
  tour_lock_pool();
  return 0;
}
