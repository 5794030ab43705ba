// A program that calls only kelto_timer and kelto_random: the libraries they depend on
// (kelto_chrono, kelto_system) must be found through the libraries themselves.
#include <cstdio>
#include <string>

#include "kelto/random/random_device.hpp"
#include "kelto/timer/timer.hpp"
#include "kelto/version.hpp"
#include "loaded_libraries.hpp"

int main() {
  int failures = 0;
  kelto::timer::cpu_timer timer;
  kelto::random::random_device device;
  unsigned values = 0;
  for (int i = 0; i < 8; ++i) values |= device();
  timer.stop();
  const bool timed = timer.is_stopped() && timer.elapsed().wall >= 0;
  std::printf("%s: timer and random work\n", timed && values != 0 ? "ok  " : "FAIL");
  failures += timed && values != 0 ? 0 : 1;

  const bool same_version = std::string(KELTO_VERSION_STRING) == KELTO_CONSUMER_VERSION;
  std::printf("%s: kelto/version.hpp says %s, the package %s\n", same_version ? "ok  " : "FAIL",
              KELTO_VERSION_STRING, KELTO_CONSUMER_VERSION);
  failures += same_version ? 0 : 1;

  failures +=
      consumer::check_loaded({"kelto_timer", "kelto_random", "kelto_chrono", "kelto_system"});
  return failures == 0 ? 0 : 1;
}
