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

}  // namespace kelto::test
