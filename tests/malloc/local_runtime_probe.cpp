// A program without a C++ run-time of its own, over kelto_malloc, that loads a C++ library with
// RTLD_LOCAL and lets operator new fail in it.
//   malloc_local_runtime_probe LIBRARY
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 10;
  // A call of the allocator's own, so that the link keeps it.
  void* volatile block = malloc(16);
  free(block);
  // The case under test only exists while no C++ run-time is in the global scope.
  if (dlsym(RTLD_DEFAULT, "_ZSt15get_new_handlerv") != nullptr) return 11;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 12;
  }
  auto run = reinterpret_cast<int (*)()>(dlsym(library, "failed_new_behaves"));
  if (!run) return 13;
  const int result = run();
  fprintf(stderr, "failed_new_behaves: %d\n", result);
  return result;
}
