// The first blocks of a program without a C++ run-time (whose start allocates nothing): a heap
// block freed into the top, the thread's first small block (which makes the thread's cache), and
// the heap block freed again. The cache must not have taken the freed block's place, or the
// second free would hand the allocator's own state to the program: it is a double free, and ends
// the process with its line.
#include <stdio.h>
#include <stdlib.h>

int main() {
  void* volatile p = malloc(65536);
  free(p);
  void* volatile small = malloc(16);
  free(p);
  free(small);
  fputs("the second free was accepted\n", stderr);
  return 0;
}
