// The random device: seeds and keys from the operating system's cryptographic provider.
#include <cstdio>
#include <random>

#include "kelto/random/random_device.hpp"
#include "kelto/system/system_error.hpp"

int main() {
  kelto::random::random_device device;

  // A seed for a fast generator, and a fair die from the standard distributions.
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> die(1, 6);
  int rolls[6] = {};
  for (int i = 0; i < 600; ++i) ++rolls[die(generator) - 1];
  std::printf("600 rolls: %d %d %d %d %d %d\n", rolls[0], rolls[1], rolls[2], rolls[3], rolls[4],
              rolls[5]);

  // The device itself meets the standard's generator requirements.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::printf("a key byte straight from the provider: %u\n", byte(device));

  // A provider that does not exist fails at construction with the system's reason.
  try {
    kelto::random::random_device missing("No Such Cryptographic Provider");
    return 1;
  } catch (const kelto::system::system_error& e) {
    std::printf("as expected: %s\n", e.what());
  }
  return 0;
}
