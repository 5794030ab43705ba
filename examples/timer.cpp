// CPU timers: wall, user and system time of a piece of work.
#include <cstdio>
#include <iostream>

#include "kelto/timer/timer.hpp"

namespace {

double work() {
  double sum = 0;
  for (int i = 1; i < 20000000; ++i) sum += 1.0 / i;
  return sum;
}

}  // namespace

int main() {
  kelto::timer::cpu_timer timer;
  const double result = work();
  timer.stop();
  const kelto::timer::cpu_times t = timer.elapsed();
  std::printf("harmonic sum %.3f\n", result);
  std::cout << "measured:" << timer.format(3);

  {
    // Reports by itself when it goes out of scope.
    kelto::timer::auto_cpu_timer report(std::cout, 3, "scope: %ws wall, %ts CPU\n");
    work();
  }
  return t.wall > 0 && t.user >= 0 ? 0 : 1;
}
