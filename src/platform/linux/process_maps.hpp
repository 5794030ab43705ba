// This process's mappings as the kernel lists them: the text of /proc/self/maps, one mapping a
// line. The symbol reader parses it into modules.
#pragma once

#include <string>

namespace kelto::platform {

// Reads the whole listing into `text`; false when it cannot be read.
bool read_process_maps(std::string& text);

}  // namespace kelto::platform
