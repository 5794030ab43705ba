// The address-keyed lock: a few plain loads and stores made atomic by a lock chosen by address.
#include <cstdio>
#include <thread>
#include <vector>

#include "kelto/atomic/address_lock.hpp"

namespace {

struct account {
  long balance = 0;
  long transfers = 0;
};

}  // namespace

int main() {
  account shared;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&shared] {
      for (int i = 0; i < 25000; ++i) {
        // Both fields change together under the lock for the object's address.
        kelto::atomics::address_lock guard(&shared);
        shared.balance += 2;
        ++shared.transfers;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  kelto::atomics::thread_fence();

  std::printf("balance %ld after %ld transfers\n", shared.balance, shared.transfers);
  return shared.balance == 200000 && shared.transfers == 100000 ? 0 : 1;
}
