#include "kelto/atomic/address_lock.hpp"

struct account {
  long balance = 0;
  long transfers = 0;
} shared;

int main() {
  {
    kelto::atomics::address_lock guard(&shared);  // one of 41 spin locks, chosen by address
    shared.balance += 2;
    ++shared.transfers;
  }
  kelto::atomics::thread_fence();
  return shared.transfers == 1 ? 0 : 1;
}
