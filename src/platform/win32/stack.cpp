#include "platform/stack.hpp"

#include <windows.h>

#include "common/compiler.hpp"

namespace kelto::platform {

KELTO_NOINLINE std::uint16_t capture_stack_back_trace(std::uint32_t skip, std::uint32_t count,
                                                      const void** frames) noexcept {
  // This function's own frame is one more to skip; no stack is 2^32 frames deep.
  if (skip == 0xFFFFFFFFu) return 0;
  USHORT captured = RtlCaptureStackBackTrace(skip + 1, count, const_cast<void**>(frames), nullptr);
  // Keeps the call a real call: as a tail call it would leave this frame out of the count.
  KELTO_COMPILER_BARRIER();
  return captured;
}

bool region_allocation_base(const void* address, const void** base) noexcept {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) == 0) return false;
  *base = info.AllocationBase;
  return true;
}

std::uint32_t system_module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept {
  return GetModuleFileNameA(static_cast<HMODULE>(const_cast<void*>(module)), buffer, size);
}

}  // namespace kelto::platform
