#include "test_support.hpp"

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
  return flag != nullptr && flag[0] == '1';
}

}  // namespace kelto::test

#include "soak.hpp"

namespace kelto::test {

std::uint64_t soak_scale() noexcept {
  const char* text = std::getenv("KELTO_SOAK_SCALE");
  if (text == nullptr) return 1;
  const long long value = std::atoll(text);
  return value < 1 ? 1 : static_cast<std::uint64_t>(value);
}

}  // namespace kelto::test
