// Scriptable stand-in for the platform's error values and texts.
#pragma once

#include <cstdint>

namespace kelto::fake {

// Text the fake gives for any value: "fake error <value>".
void reset_error();

}  // namespace kelto::fake
