// CPU timers: wall, user and system time of a piece of work.
#include <cstdio>
#include <iostream>

#include "kelto/timer/timer.hpp"

namespace {

// The work reads its size from and leaves its result in volatile variables: an optimising compiler
// may neither drop the loop nor move it out of the timed stretch between those two accesses.
volatile int terms = 20000000;
volatile double result;

void work() {
  const int n = terms;
  double sum = 0;
  for (int i = 1; i < n; ++i) sum += 1.0 / i;
  result = sum;
}

}  // namespace

int main() {
  kelto::timer::cpu_timer timer;
  work();
  timer.stop();
  const kelto::timer::cpu_times t = timer.elapsed();
  std::printf("harmonic sum %.3f\n", static_cast<double>(result));
  std::cout << "measured:" << timer.format(3);

  {
    // Reports by itself when it goes out of scope: %w wall, %u user, %s system, %t user + system
    // seconds, %p user + system as a percentage of wall.
    kelto::timer::auto_cpu_timer report(std::cout, 3, "scope: %ws wall, %ts CPU (%p%)\n");
    work();
  }
  // Twenty million terms take milliseconds: a wall time below 1 ms means the work was not timed.
  return t.wall > 1000000 && t.user >= 0 ? 0 : 1;
}
