/*
 * Answers what the test programs ask about their build, their environment and the error texts to
 * expect. The build question is settled when this code is compiled, while the environment is read
 * afresh on each call. texts_of() searches the table that known_error_texts() builds once.
 */
#include "test_support.hpp"

#include <cerrno>
#include <cstdlib>

namespace kelto::test {

bool debug_flavour() noexcept {
#if defined(KELTO_DEBUG)
  return true;
#else
  return false;
#endif
}

bool under_valgrind() noexcept {
  const char* flag = std::getenv("KELTO_UNDER_VALGRIND");
  // Only the first character counts: "1" and "10" give true; "0", an empty value or an unset
  // variable give false.
  return flag != nullptr && flag[0] == '1';
}

const std::vector<known_error_text>& known_error_texts() {
  static const std::vector<known_error_text> texts = {
#if defined(_WIN32)
    {5, {"Access is denied", "Access denied"}},
    {2, {"The system cannot find the file specified", "File not found"}},
    {87, {"The parameter is incorrect", "Invalid parameter"}},
    {534, {"Arithmetic result exceeded 32 bits", "Arithmetic overflow"}},
#else
    // errno values, and the Windows values the POSIX platform layer reports, in the system's words.
    {EIO, {"Input/output error"}},
    {ENOENT, {"No such file or directory"}},
    {87, {"Invalid argument"}},
    {8, {"Cannot allocate memory"}},
    {487, {"Bad address"}},
    {EOVERFLOW, {"Value too large for defined data type"}},
#endif
    {123456789, {"Unknown error 123456789"}},
  };
  return texts;
}

std::vector<std::string> texts_of(int value) {
  for (const known_error_text& known : known_error_texts()) {
    if (known.value == value) return known.texts;
  }
  return {};
}

}  // namespace kelto::test

#include "soak.hpp"

namespace kelto::test {

std::uint64_t soak_scale() noexcept {
  const char* text = std::getenv("KELTO_SOAK_SCALE");
  if (text == nullptr) return 1;
  const long long value = std::atoll(text);
  // Text without a leading number reads as 0 and so gives 1. Testing before the cast keeps -4 from
  // becoming a huge count.
  return value < 1 ? 1 : static_cast<std::uint64_t>(value);
}

}  // namespace kelto::test
