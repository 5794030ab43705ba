/*
 * Times one string-building loop twice: a scoped timer reports on it, and two steady clock
 * readings bracket the whole block.
 */
#include <iostream>
#include <string>

#include "kelto/chrono/chrono.hpp"
#include "kelto/timer/timer.hpp"

int main() {
  const auto start = kelto::chrono::steady_clock::now();
  std::string text;
  {
    kelto::timer::auto_cpu_timer report(std::cout, 3,
                                        "%ws wall, %ts CPU\n");  // printed at scope end
    for (int i = 0; i < 200000; ++i) text += std::to_string(i);  // work the timer measures
  }
  // Read after the block closes, so the ticks also cover printing the report.
  const auto elapsed = kelto::chrono::steady_clock::now() - start;
  std::cout << text.size() << " characters in " << elapsed.count() << " ticks\n";
}
