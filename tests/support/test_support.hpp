// Small helpers shared by the test programs.
#pragma once

namespace kelto::test {

// True in the debug flavour, where the collection's debug assertions end the process.
bool debug_flavour() noexcept;

// True when the test programs run under valgrind (the memcheck configuration sets
// KELTO_UNDER_VALGRIND), whose allocator aborts instead of throwing on impossible sizes.
bool under_valgrind() noexcept;

}  // namespace kelto::test
