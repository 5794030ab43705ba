/*
 * Appends /proc/self/maps to the caller's string chunk by chunk, without clearing what it held.
 */
#include "platform/linux/process_maps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelto::platform {

bool read_process_maps(std::string& text) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so trying again loses nothing.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      // Chunks appended before the failure stay in `text`.
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace kelto::platform
