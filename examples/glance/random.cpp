/*
 * Rolls one die, 1 to 6 inclusive, with a generator seeded from the device.
 */
#include <iostream>
#include <random>

#include "kelto/random/random_device.hpp"

int main() {
  kelto::random::random_device device;  // the system's cryptographic provider
  std::mt19937 generator(device());
  std::cout << std::uniform_int_distribution<int>(1, 6)(generator) << '\n';
}
