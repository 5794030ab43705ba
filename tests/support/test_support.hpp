// Small helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

namespace kelto::test {

// True in the debug flavour, where the collection's debug assertions end the process.
bool debug_flavour() noexcept;

// True when the test programs run under valgrind (the memcheck configuration sets
// KELTO_UNDER_VALGRIND), whose allocator aborts instead of throwing on impossible sizes.
bool under_valgrind() noexcept;

// Error values whose text this target's message table is known to give, written out (as the
// system category returns them, without a closing full stop).
struct known_error_text {
  int value;
  std::vector<std::string> texts;  // every accepted spelling: Windows' own and wine's
};
const std::vector<known_error_text>& known_error_texts();
// The accepted texts of one value of that list (none for another value).
std::vector<std::string> texts_of(int value);

}  // namespace kelto::test
