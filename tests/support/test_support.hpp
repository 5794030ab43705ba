// Small helpers shared by the test programs.
#pragma once

namespace kelto::test {

// True in the debug flavour, where the collection's debug assertions end the process.
bool debug_flavour() noexcept;

}  // namespace kelto::test
