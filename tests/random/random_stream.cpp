// Writes the given number of bytes drawn from a default random_device to the standard output.
#include <cstdio>
#include <cstdlib>

#include "kelto/random/random_device.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

// Fills a block from the device and writes it until the count runs out, returning 2 for a wrong
// argument count and 1 when a write or the final flush fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: random_stream BYTES\n");
    return 2;
  }
#if defined(_WIN32)
  // Text mode would write an extra byte before each 0x0A.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  unsigned long long left = std::strtoull(argv[1], nullptr, 10);
  kelto::random::random_device device;
  unsigned int block[1024];
  while (left > 0) {
    for (unsigned int& value : block) value = device();
    // With 4-byte values, 5000 bytes go out as 4096, then 904.
    const std::size_t n = left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
    if (std::fwrite(block, 1, n, stdout) != n) return 1;
    left -= n;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
