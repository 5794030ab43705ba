#include "platform/stack.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include <cstring>

#include "platform/error.hpp"

namespace kelto::platform {
namespace {

struct walk {
  std::uint32_t skip;
  std::uint32_t count;
  const void** frames;
  std::uint32_t stored;
  bool own_frame;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* argument) {
  walk& w = *static_cast<walk*>(argument);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  // The unwinder starts in the function that called it: capture_stack_back_trace itself.
  if (w.own_frame) {
    w.own_frame = false;
    return _URC_NO_REASON;
  }
  if (w.skip > 0) {
    --w.skip;
    return _URC_NO_REASON;
  }
  w.frames[w.stored++] = reinterpret_cast<const void*>(ip);
  return w.stored == w.count ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The end of the user address space on x86-64 (47-bit addresses); nothing above it can be queried.
constexpr std::uintptr_t user_space_end = std::uintptr_t{1} << 47;
constexpr std::uintptr_t page_size = 4096;

// The executable's full path, read once: the loader's record of it does not change either.
char executable_path[4096];
std::size_t executable_path_length = 0;
pthread_once_t executable_path_once = PTHREAD_ONCE_INIT;

void read_executable_path() {
  ssize_t n = readlink("/proc/self/exe", executable_path, sizeof executable_path - 1);
  if (n > 0) {
    executable_path[n] = '\0';
  } else if (const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
    std::strncpy(executable_path, name, sizeof executable_path - 1);
  }
  executable_path_length = std::strlen(executable_path);
}

std::uint32_t copy_path(const char* path, std::size_t length, char* buffer,
                        std::uint32_t size) noexcept {
  if (size == 0) {
    set_last_error(error_insufficient_buffer);
    return 0;
  }
  if (length >= size) {
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    set_last_error(error_insufficient_buffer);
    return size;
  }
  std::memcpy(buffer, path, length + 1);
  return static_cast<std::uint32_t>(length);
}

}  // namespace

__attribute__((noinline)) std::uint16_t capture_stack_back_trace(std::uint32_t skip,
                                                                 std::uint32_t count,
                                                                 const void** frames) noexcept {
  if (count == 0) return 0;
  // The count reported is 16 bits wide: never store more than it can tell.
  walk w{skip, count < 0xFFFFu ? count : 0xFFFFu, frames, 0, true};
  _Unwind_Backtrace(take_frame, &w);
  // Keeps this frame on the stack while the unwinder walks it.
  asm volatile("" ::: "memory");
  return static_cast<std::uint16_t>(w.stored);
}

bool region_allocation_base(const void* address, const void** base) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  if (value >= user_space_end) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  dl_find_object object;
  if (_dl_find_object(const_cast<void*>(address), &object) == 0) {
    *base = object.dlfo_map_start;
    return true;
  }
  // Memory outside every loaded module (heap, stacks, anonymous mappings, free space): its page
  // stands for its allocation, which names no module.
  *base = reinterpret_cast<const void*>(value & ~(page_size - 1));
  return true;
}

std::uint32_t module_file_name(const void* module, char* buffer, std::uint32_t size) noexcept {
  const char* path = nullptr;
  if (module != nullptr) {
    dl_find_object object;
    if (_dl_find_object(const_cast<void*>(module), &object) != 0 ||
        object.dlfo_map_start != module) {
      set_last_error(error_mod_not_found);
      return 0;
    }
    path = object.dlfo_link_map->l_name;
  }
  // The main program has no name in the loader's list (and a null handle means it, too).
  if (path == nullptr || path[0] == '\0') {
    pthread_once(&executable_path_once, read_executable_path);
    if (executable_path_length == 0) {
      set_last_error(error_mod_not_found);
      return 0;
    }
    return copy_path(executable_path, executable_path_length, buffer, size);
  }
  return copy_path(path, std::strlen(path), buffer, size);
}

}  // namespace kelto::platform
