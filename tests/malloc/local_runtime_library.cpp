// A C++ library that a C program loads with RTLD_LOCAL: its C++ run-time is then out of the
// global scope, where the process allocator cannot see it by name.
#include <cstdint>
#include <new>

namespace {
int handler_calls = 0;
void give_up() {
  ++handler_calls;
  std::set_new_handler(nullptr);
}
}  // namespace

// 0 when a failed operator new threw std::bad_alloc and the nothrow form called the handler
// before it returned null; a distinct code for each way it did not.
extern "C" __attribute__((visibility("default"))) int failed_new_behaves() {
  const std::size_t huge = std::size_t{1} << 62;
  try {
    void* p = ::operator new(huge);
    ::operator delete(p);
    return 1;
  } catch (const std::bad_alloc&) {
  }
  std::set_new_handler(give_up);
  if (::operator new(huge, std::nothrow) != nullptr) return 2;
  return handler_calls == 1 ? 0 : 3;
}
