// The dynamic loader's counts of modules loaded and unloaded since the process started: both only
// grow, so a change in either means a module came or went.
#pragma once

#include <link.h>

#include <cstddef>

namespace kelto::platform {

struct loader_counts {
  unsigned long long adds;
  unsigned long long subs;
  bool known;  // false when the loader does not tell them
};

inline loader_counts read_loader_counts() noexcept {
  loader_counts counts{0, 0, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) {
        auto* out = static_cast<loader_counts*>(data);
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *out = loader_counts{info->dlpi_adds, info->dlpi_subs, true};
        }
        return 1;  // one module tells the process-wide counts
      },
      &counts);
  return counts;
}

}  // namespace kelto::platform
